/*
 * Converts PostgreSQL values from their binary wire form into loose::Value, and loose::Value
 * arguments into statement parameters. decodeBinary picks the decoder by type oid; arrays hand
 * each of their elements back to it, and JSON is parsed and rebuilt recursively. In the other
 * direction encodeArgs runs encodeParam on each argument, and lists go through arrayLiteral and
 * appendElement, which call each other for nested lists. The two directions differ in form:
 * results are read as binary, while arguments are written as text except for raw bytes. No state
 * is kept between calls, and malformed values or unsupported arguments come back as errors.
 */
#include "internal/db/detail/pgcodec.hpp"

#include "internal/base64/base64.hpp"


#include <charconv>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace db::detail {

namespace {

using Json = nlohmann::json;

// Joins several lambdas into one visitor for std::visit. A lambda naming the exact type is
// preferred over a generic one, so the generic lambda at the end of a list catches just the kinds
// without a lambda of their own.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Reads big-endian integers from a binary value, failing instead of reading past its end.
class Reader {
 public:
  // Keeps a view, not a copy: the data must outlive the Reader and every view that bytes() hands
  // out.
  explicit Reader(std::string_view d) : d_(d) {}
  template <class T>
  bool read(T& out) {
    using U = std::make_unsigned_t<T>;
    // pos_ never exceeds the size, so this subtraction cannot wrap around. On failure neither pos_
    // nor out changes.
    if (d_.size() - pos_ < sizeof(T)) return false;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Working in the unsigned type keeps the shifts well defined for negative values, and the
      // cast through unsigned char stops a byte such as 0xFF from sign-extending over the bytes
      // already read. The bytes 00 00 01 02 give 1 * 256 + 2 = 258 on any host byte order.
      v = static_cast<U>((v << 8) | static_cast<unsigned char>(d_[pos_ + i]));
    }
    pos_ += sizeof(T);
    out = static_cast<T>(v);
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (d_.size() - pos_ < n) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Lets the fixed-width decoders reject a value with bytes left over, not just one that is too
  // short.
  [[nodiscard]] bool done() const { return pos_ == d_.size(); }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

errors::Error malformed(Oid type) {
  return errors::make("malformed binary value of type oid " + std::to_string(type));
}

// Seconds between 1970-01-01 and PostgreSQL's epoch 2000-01-01.
constexpr std::int64_t kPgEpochSeconds = 946684800;

// Moves PostgreSQL's microseconds since 2000 to nanoseconds since 1970. An input of 0 becomes
// 946684800 seconds, which is 2000-01-01T00:00:00Z.
loose::Time fromPgMicros(std::int64_t us) {
  // The largest input for which adding the epoch and multiplying by 1000 still fits 64 bits. The
  // clamps must come before the arithmetic, as signed overflow is undefined; they also catch
  // PostgreSQL's infinity and -infinity, sent as the largest and smallest 64-bit integers.
  constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000 - kPgEpochSeconds * 1000000;
  if (us >= kMaxMicros) return loose::Time::max();
  if (us <= -kMaxMicros) return loose::Time::min();
  return loose::Time(std::chrono::nanoseconds((us + kPgEpochSeconds * 1000000) * 1000));
}

loose::Value fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return loose::Null{};
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Every JSON number becomes a double, whole numbers too, so integers beyond 2^53 are rounded
      // to the nearest double.
      return j.get<double>();
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::array: {
      loose::List out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(fromJson(e));
      return out;
    }
    case Json::value_t::object: {
      loose::Map out;
      for (const auto& [k, v] : j.items()) out.emplace(k, fromJson(v));
      return out;
    }
    default:
      return loose::Null{};
  }
}

Json toJson(const loose::Value& v) {
  // Kinds without a natural JSON form become strings: bytes as base64, UUIDs and times as their
  // text. The generic lambda at the end passes the remaining plain numbers on unchanged.
  return std::visit(Overload{
                        [](const loose::Null&) -> Json { return nullptr; },
                        [](bool b) -> Json { return b; },
                        [](loose::Int i) -> Json { return i.v; },
                        [](loose::Uint u) -> Json { return u.v; },
                        [](const std::string& s) -> Json { return s; },
                        [](const loose::Bytes& b) -> Json { return base64::encode(b.data); },
                        [](const loose::Array16& a) -> Json { return a.data; },
                        [](const uuid::UUID& u) -> Json { return u.str(); },
                        [](const loose::Time& t) -> Json { return formatTime(t); },
                        [](const loose::List& l) -> Json {
                          Json out = Json::array();
                          for (const auto& e : l) out.push_back(toJson(e));
                          return out;
                        },
                        [](const loose::Map& m) -> Json {
                          Json out = Json::object();
                          for (const auto& [k, e] : m) out[k] = toJson(e);
                          return out;
                        },
                        []<class T>(const T& x) -> Json { return x; },
                    },
                    v.variant());
}

// PostgreSQL's hex input form for bytea: the bytes 01 AB become \x01ab. The loop variable is
// unsigned so that bytes from 0x80 up give a valid index into kHex.
std::string hexBytes(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Quotes one element of an array literal, escaping quotes and backslashes, the two characters that
// are special inside quotes. Quoting also keeps an empty string, a comma or the word NULL as plain
// text. The bytea text \x01ab turns into "\\x01ab", which the server's array parser unescapes
// again.
std::string quoteElement(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Floats are formatted at their own width: 0.1f gives 0.1, whereas widening it to double first
// would print the digits of the rounding error. The buffer holds the longest fixed notation a
// float can have, so the conversion result needs no check.
std::string formatFloat(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

errors::Status noNul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return errors::make("text argument holds a NUL byte, which PostgreSQL text cannot store");
  }
  return {};
}

// The text form of a scalar, or nothing for kinds that need their own treatment.
std::optional<std::string> scalarText(const loose::Value& v) {
  // An Array16 is written as UUID text because decodeBinary returns uuid columns in that form, so
  // a value read from a row can be passed back as an argument. The generic lambda accepts the
  // remaining integer types and gives nothing for the rest, which callers must treat beforehand or
  // report as unsupported.
  return std::visit(Overload{
                        [](bool b) -> std::optional<std::string> { return b ? "true" : "false"; },
                        [](loose::Int i) -> std::optional<std::string> { return std::to_string(i.v); },
                        [](loose::Uint u) -> std::optional<std::string> { return std::to_string(u.v); },
                        [](float f) -> std::optional<std::string> { return formatFloat(f); },
                        [](double d) -> std::optional<std::string> { return formatDouble(d); },
                        [](const uuid::UUID& u) -> std::optional<std::string> { return u.str(); },
                        [](const loose::Array16& a) -> std::optional<std::string> {
                          return uuid::UUID{a.data}.str();
                        },
                        [](const loose::Time& t) -> std::optional<std::string> { return formatTime(t); },
                        []<class T>(const T& x) -> std::optional<std::string> {
                          if constexpr (std::is_integral_v<T>) {
                            return std::to_string(x);
                          } else {
                            return std::nullopt;
                          }
                        },
                    },
                    v.variant());
}

// Appends one element to an array literal. Text is added only once the element has been converted,
// so a failing element leaves out as it was.
errors::Status appendElement(std::string& out, const loose::Value& v) {
  if (v.is_null()) {
    // Unquoted, NULL means a null element; the string "NULL" takes the quoted path below and stays
    // text.
    out += "NULL";
    return {};
  }
  if (const auto* s = v.get_if<std::string>()) {
    if (auto st = noNul(*s); !st.ok()) return st;
    out += quoteElement(*s);
    return {};
  }
  if (const auto* b = v.get_if<loose::Bytes>()) {
    // Bytes need the hex form here because the literal around them is text; as a whole argument
    // they travel raw (see encodeParam).
    out += quoteElement(hexBytes(b->data));
    return {};
  }
  if (const auto* l = v.get_if<loose::List>()) {
    auto inner = arrayLiteral(*l);
    if (!inner.ok()) return inner.error();
    // A nested list goes in without quotes, so that its braces form a further dimension:
    // {{1,2},{3,4}}. Whether the inner lists have equal lengths is not checked here.
    out += *inner;
    return {};
  }
  if (v.is<loose::Map>()) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
    out += quoteElement(toJson(v).dump(-1, ' ', false, Json::error_handler_t::replace));
    return {};
  }
  auto text = scalarText(v);
  if (!text) return errors::make("unsupported array element of type " + std::string(loose::type_name(v)));
  // Numbers and booleans hold no comma, brace, quote or blank, so they can stand bare.
  bool quoted = v.is<uuid::UUID>() || v.is<loose::Array16>() || v.is<loose::Time>();
  out += quoted ? quoteElement(*text) : *text;
  return {};
}

errors::Result<loose::Value> decodeArray(std::string_view data) {
  Reader r(data);
  std::int32_t ndim = 0, flags = 0;
  std::uint32_t elem = 0;
  // The header is the number of dimensions, a flags word and the element type's oid. The flags are
  // read just to move past them; six is PostgreSQL's own limit on dimensions.
  if (!r.read(ndim) || !r.read(flags) || !r.read(elem) || ndim < 0 || ndim > 6) {
    return errors::make("malformed array value");
  }
  std::vector<std::int32_t> dims(static_cast<std::size_t>(ndim));
  for (auto& d : dims) {
    std::int32_t lbound = 0;
    // Each dimension is a length and a lower bound. The bound is dropped, so an array that starts
    // at index 5 in SQL still becomes a list counted from 0.
    if (!r.read(d) || !r.read(lbound) || d < 0) return errors::make("malformed array value");
  }
  // An empty array has no dimensions at all. It must return here, since fill reads dims[0].
  if (ndim == 0) return loose::Value(loose::List{});
  // Elements come in row-major order; fill the nested lists dimension by dimension.
  auto fill = [&](auto& self, std::size_t level) -> errors::Result<loose::Value> {
    loose::List out;
    out.reserve(static_cast<std::size_t>(dims[level]));
    for (std::int32_t i = 0; i < dims[level]; ++i) {
      if (level + 1 < dims.size()) {
        // The recursion shares the one Reader, so each inner list continues where the previous one
        // stopped. With dims 2 and 2, the elements 1 2 3 4 become [[1,2],[3,4]].
        auto sub = self(self, level + 1);
        if (!sub.ok()) return sub.error();
        out.push_back(std::move(*sub));
        continue;
      }
      std::int32_t len = 0;
      if (!r.read(len)) return errors::make("malformed array value");
      // A negative length marks a null element, and no bytes follow it; a length of 0 is a real,
      // empty value.
      if (len < 0) {
        out.emplace_back(loose::Null{});
        continue;
      }
      std::string_view bytes;
      if (!r.bytes(static_cast<std::size_t>(len), bytes)) return errors::make("malformed array value");
      // The element type comes from the value's own header, not from the column's type.
      auto v = decodeBinary(elem, bytes);
      if (!v.ok()) return v.error();
      out.push_back(std::move(*v));
    }
    return loose::Value(std::move(out));
  };
  return fill(fill, 0);
}

// Builds a decimal text from the base-10000 digits and parses it as a double. For 12345.67 the
// digits are 1, 2345 and 6700 with weight 1, which gives 0.000123456700e8. The display scale is
// read but not used, so 1.50 and 1.5 decode alike.
errors::Result<loose::Value> decodeNumeric(std::string_view data) {
  Reader r(data);
  std::int16_t ndigits = 0, weight = 0, dscale = 0;
  std::uint16_t sign = 0;
  if (!r.read(ndigits) || !r.read(weight) || !r.read(sign) || !r.read(dscale) || ndigits < 0) {
    return malformed(oid::kNumeric);
  }
  // NaN and the infinities are told by the sign word alone, so no digits are read for them.
  if (sign == 0xC000) return loose::Value(std::numeric_limits<double>::quiet_NaN());
  if (sign == 0xD000) return loose::Value(std::numeric_limits<double>::infinity());
  if (sign == 0xF000) return loose::Value(-std::numeric_limits<double>::infinity());
  // value = 0.D1D2...Dn * 10000^(weight+1), with each base-10000 digit written as four decimals.
  std::string text = sign == 0x4000 ? "-0." : "0.";
  for (int i = 0; i < ndigits; ++i) {
    std::int16_t d = 0;
    if (!r.read(d) || d < 0 || d > 9999) return malformed(oid::kNumeric);
    char buf[8];
    // Leading zeros matter: the digit 7 stands for 0007, and leaving them out would shift all that
    // follows.
    std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(d));
    text += buf;
  }
  // Zero is sent without digits; with weight 0 the text becomes 0.0e4.
  if (ndigits == 0) text += "0";
  text += "e" + std::to_string(4 * (static_cast<int>(weight) + 1));
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    out = text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc{}) {
    return malformed(oid::kNumeric);
  }
  return loose::Value(out);
}

// Element type of the built-in array types this handle decodes; 0 for any other type.
Oid arrayElement(Oid type) {
  switch (type) {
    case 1000: return oid::kBool;
    case 1001: return oid::kBytea;
    case 1002: return oid::kChar;
    case 1003: return oid::kName;
    case 1005: return oid::kInt2;
    case 1007: return oid::kInt4;
    case 1009: return oid::kText;
    case 1014: return oid::kBpchar;
    case 1015: return oid::kVarchar;
    case 1016: return oid::kInt8;
    case 1021: return oid::kFloat4;
    case 1022: return oid::kFloat8;
    case 1028: return oid::kOid;
    case 1115: return oid::kTimestamp;
    case 1182: return oid::kDate;
    case 1185: return oid::kTimestamptz;
    case 1231: return oid::kNumeric;
    case 2951: return oid::kUuid;
    case 199: return oid::kJson;
    case 3807: return oid::kJsonb;
    default: return 0;
  }
}

// Decodes an integer that must fill the value exactly; both missing and surplus bytes are an
// error. The result is built from T itself, not from a widened integer.
template <class T>
errors::Result<loose::Value> fixed(Oid type, std::string_view data) {
  Reader r(data);
  T v{};
  if (!r.read(v) || !r.done()) return malformed(type);
  return loose::Value(v);
}

}  // namespace

// Expects the bytes of a value that is not null: SQL NULL cannot be told from empty data here, and
// empty text decodes to an empty string.
errors::Result<loose::Value> decodeBinary(Oid type, std::string_view data) {
  switch (type) {
    case oid::kText:
    case oid::kVarchar:
    case oid::kBpchar:
    case oid::kName:
    case oid::kChar:
    case oid::kUnknown:
    case oid::kXml:
      return loose::Value(std::string(data));
    case oid::kBool:
      if (data.size() != 1) return malformed(type);
      return loose::Value(data[0] != 0);
    case oid::kInt2:
      return fixed<std::int16_t>(type, data);
    case oid::kInt4:
      return fixed<std::int32_t>(type, data);
    case oid::kInt8:
      return fixed<std::int64_t>(type, data);
    case oid::kOid:
      return fixed<std::uint32_t>(type, data);
    case oid::kFloat4: {
      Reader r(data);
      std::uint32_t bits = 0;
      if (!r.read(bits) || !r.done()) return malformed(type);
      float f = 0;
      static_assert(sizeof f == sizeof bits);
      // The bits are read as an integer to get the byte order right, then copied, since a pointer
      // cast would break the aliasing rules. 0x3FC00000 becomes 1.5.
      std::memcpy(&f, &bits, sizeof f);
      return loose::Value(f);
    }
    case oid::kFloat8: {
      Reader r(data);
      std::uint64_t bits = 0;
      if (!r.read(bits) || !r.done()) return malformed(type);
      double d = 0;
      static_assert(sizeof d == sizeof bits);
      std::memcpy(&d, &bits, sizeof d);
      return loose::Value(d);
    }
    case oid::kNumeric:
      return decodeNumeric(data);
    // Both timestamp types take the same path, so one without time zone is read as UTC.
    case oid::kTimestamp:
    case oid::kTimestamptz: {
      Reader r(data);
      std::int64_t us = 0;
      if (!r.read(us) || !r.done()) return malformed(type);
      return loose::Value(fromPgMicros(us));
    }
    case oid::kDate: {
      Reader r(data);
      std::int32_t days = 0;
      if (!r.read(days) || !r.done()) return malformed(type);
      return loose::Value(fromPgMicros(static_cast<std::int64_t>(days) * 86400 * 1000000));
    }
    case oid::kUuid: {
      if (data.size() != 16) return malformed(type);
      loose::Array16 a;
      std::memcpy(a.data.data(), data.data(), 16);
      return loose::Value(a);
    }
    case oid::kBytea:
      return loose::Value(loose::Bytes{std::string(data)});
    case oid::kJson:
    case oid::kJsonb: {
      std::string_view text = data;
      if (type == oid::kJsonb) {
        // The binary form of jsonb is a version byte, 1, followed by the JSON text; plain json has
        // the text alone.
        if (text.empty() || text[0] != 1) return malformed(type);
        text.remove_prefix(1);
      }
      // With exceptions turned off, a parse failure shows as a discarded value instead of a throw.
      auto j = Json::parse(text, nullptr, false);
      if (j.is_discarded()) return malformed(type);
      return fromJson(j);
    }
    case oid::kVoid:
      return loose::Value(loose::Null{});
    default:
      break;
  }
  // Only whether the oid is a listed array type counts here. Types known to neither switch are
  // returned as their raw bytes.
  if (arrayElement(type) != 0) return decodeArray(data);
  return loose::Value(loose::Bytes{std::string(data)});
}

errors::Result<std::vector<Param>> encodeArgs(const loose::List& args) {
  std::vector<Param> params;
  params.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto p = encodeParam(args[i]);
    // Positions count from 1 like the placeholders, so a failure at index 1 is reported for $2.
    // The first failure ends the whole encoding.
    if (!p.ok()) return p.error().wrap("argument $" + std::to_string(i + 1));
    params.push_back(std::move(*p));
  }
  return params;
}

errors::Result<Param> encodeParam(const loose::Value& v) {
  if (v.is_null()) return Param{};
  if (const auto* s = v.get_if<std::string>()) {
    if (auto st = noNul(*s); !st.ok()) return st.error();
    return Param{*s, false};
  }
  // Raw bytes are the one kind passed on unchanged with the flag true; the other non-null kinds
  // become text with the flag false.
  if (const auto* b = v.get_if<loose::Bytes>()) return Param{b->data, true};
  if (const auto* l = v.get_if<loose::List>()) {
    auto text = arrayLiteral(*l);
    if (!text.ok()) return text.error();
    return Param{std::move(*text), false};
  }
  if (v.is<loose::Map>()) {
    return Param{toJson(v).dump(-1, ' ', false, Json::error_handler_t::replace), false};
  }
  auto text = scalarText(v);
  if (!text) return errors::make("unsupported argument of type " + std::string(loose::type_name(v)));
  return Param{std::move(*text), false};
}

// An empty list gives {}, and the list 1, null, a"b gives {1,NULL,"a\"b"}. One bad element fails
// the whole literal.
errors::Result<std::string> arrayLiteral(const loose::List& list) {
  std::string out = "{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto st = appendElement(out, list[i]); !st.ok()) return st.error();
  }
  out.push_back('}');
  return out;
}

std::string formatTime(const loose::Time& t) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 keep a time of day that is not negative:
  // one nanosecond before the epoch is 1969-12-31T23:59:59.999999999Z.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  auto ns = hms.subseconds().count();
  // Whole seconds get no fraction. Otherwise trailing zeros are cut, so half a second prints as
  // .5; as ns is not zero, the trimming stops at a digit before it reaches the point.
  if (ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += "Z";
  return out;
}

// Writes the shortest digits that read back as the same double, without an exponent. The longest
// such text, for values near 1e-308 and below, stays under 350 characters, so the buffer always
// suffices.
std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace db::detail
