/*
 * Converts between MessagePack bytes and loose values. For decoding, a bounds-checked cursor feeds
 * a recursive decoder that picks a format from each value's first byte; the first error ends the
 * whole decoding. For encoding, a visitor picks the format from the type the value holds and
 * appends to a single output string, with containers calling back into the encoder for their
 * elements. Both directions share the big-endian byte order and the timestamp layouts, so a change
 * to one side needs the matching change on the other.
 */
#include "internal/msgpack/msgpack.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace msgpack {

namespace {

constexpr std::int8_t kTimestampExt = -1;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::string hex_code(std::uint8_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", c);
  return buf;
}

// A cursor over bytes it does not own. A read that does not fit returns nothing and leaves the
// position alone, so pos_ never passes the end and remaining() cannot wrap around.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

  std::optional<std::string_view> take(std::size_t n) {
    // Compared with what remains rather than as pos_ + n, which could overflow for a huge n.
    if (n > remaining()) return std::nullopt;
    auto s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  // A big-endian unsigned integer of sizeof(T) bytes.
  template <class T>
  std::optional<T> big_endian() {
    auto s = take(sizeof(T));
    if (!s) return std::nullopt;
    std::make_unsigned_t<T> u = 0;
    // The cast to an unsigned byte stops a char of 0x80 or more from being sign-extended over the
    // bytes already gathered. Bytes 01 02 give 1, then 1 << 8 | 2 = 258.
    for (char c : *s) u = static_cast<decltype(u)>(u << 8 | static_cast<std::uint8_t>(c));
    return static_cast<T>(u);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

errors::Error truncated() { return errors::make("msgpack: unexpected end of data"); }

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : r_(bytes) {}

  // Decodes one value at the cursor. The depth is the number of containers around it; only array
  // and map look at it, and they pass depth + 1 to their elements.
  errors::Result<loose::Value> value(std::size_t depth) {
    auto code = r_.big_endian<std::uint8_t>();
    if (!code) return truncated();
    const std::uint8_t c = *code;
    // The byte is its own value: 0x05 is 5, and read as signed, 0xe0 is -32 and 0xff is -1.
    if (c <= 0x7f || c >= 0xe0) return loose::Value(static_cast<std::int8_t>(c));
    // The low bits carry the size in these three forms: 0x83 is a map of 3 pairs, 0x92 an array of
    // 2 elements, 0xa5 a string of 5 bytes.
    if ((c & 0xf0) == 0x80) return map(c & 0x0f, depth);
    if ((c & 0xf0) == 0x90) return array(c & 0x0f, depth);
    if ((c & 0xe0) == 0xa0) return str(c & 0x1f);
    switch (c) {
      case 0xc0:
        return loose::Value();
      case 0xc2:
        return loose::Value(false);
      case 0xc3:
        return loose::Value(true);
      case 0xc4:
        return with_length<std::uint8_t>([this](std::size_t n) { return bin(n); });
      case 0xc5:
        return with_length<std::uint16_t>([this](std::size_t n) { return bin(n); });
      case 0xc6:
        return with_length<std::uint32_t>([this](std::size_t n) { return bin(n); });
      case 0xc7:
        // The length counts the payload only; ext reads the type byte separately.
        return with_length<std::uint8_t>([this](std::size_t n) { return ext(n); });
      case 0xc8:
        return with_length<std::uint16_t>([this](std::size_t n) { return ext(n); });
      case 0xc9:
        return with_length<std::uint32_t>([this](std::size_t n) { return ext(n); });
      case 0xca:
        return number<std::uint32_t, float>();
      case 0xcb:
        return number<std::uint64_t, double>();
      case 0xcc:
        return number<std::uint8_t, std::uint8_t>();
      case 0xcd:
        return number<std::uint16_t, std::uint16_t>();
      case 0xce:
        return number<std::uint32_t, std::uint32_t>();
      case 0xcf:
        return number<std::uint64_t, std::uint64_t>();
      case 0xd0:
        return number<std::uint8_t, std::int8_t>();
      case 0xd1:
        return number<std::uint16_t, std::int16_t>();
      case 0xd2:
        return number<std::uint32_t, std::int32_t>();
      case 0xd3:
        return number<std::uint64_t, std::int64_t>();
      case 0xd4:
        // The fixed-size extensions have no length field, as the code itself implies the payload
        // size.
        return ext(1);
      case 0xd5:
        return ext(2);
      case 0xd6:
        return ext(4);
      case 0xd7:
        return ext(8);
      case 0xd8:
        return ext(16);
      case 0xd9:
        return with_length<std::uint8_t>([this](std::size_t n) { return str(n); });
      case 0xda:
        return with_length<std::uint16_t>([this](std::size_t n) { return str(n); });
      case 0xdb:
        return with_length<std::uint32_t>([this](std::size_t n) { return str(n); });
      case 0xdc:
        return with_length<std::uint16_t>([&](std::size_t n) { return array(n, depth); });
      case 0xdd:
        return with_length<std::uint32_t>([&](std::size_t n) { return array(n, depth); });
      case 0xde:
        return with_length<std::uint16_t>([&](std::size_t n) { return map(n, depth); });
      case 0xdf:
        return with_length<std::uint32_t>([&](std::size_t n) { return map(n, depth); });
      default:
        // Only 0xc1 gets here, since the ranges above and the cases cover the other codes.
        return errors::make("msgpack: invalid code " + hex_code(c));
    }
  }

  [[nodiscard]] std::size_t used() const { return r_.pos(); }

 private:
  // Reads a length of type Len, then lets f decode the body that follows it at the cursor.
  template <class Len, class F>
  errors::Result<loose::Value> with_length(F&& f) {
    auto n = r_.big_endian<Len>();
    if (!n) return truncated();
    return f(static_cast<std::size_t>(*n));
  }

  // Raw is the unsigned type that sets how many bytes are read, T the type the value keeps. They
  // must have the same size: bit_cast demands it for floats, and for integers it makes a raw 0xff
  // come out as the int8 -1.
  template <class Raw, class T>
  errors::Result<loose::Value> number() {
    auto raw = r_.big_endian<Raw>();
    if (!raw) return truncated();
    if constexpr (std::is_floating_point_v<T>) {
      return loose::Value(std::bit_cast<T>(*raw));
    } else {
      return loose::Value(static_cast<T>(*raw));
    }
  }

  errors::Result<loose::Value> str(std::size_t n) {
    auto s = r_.take(n);
    if (!s) return truncated();
    // Copied, so the value does not depend on the input buffer's lifetime.
    return loose::Value(std::string(*s));
  }

  errors::Result<loose::Value> bin(std::size_t n) {
    auto s = r_.take(n);
    if (!s) return truncated();
    return loose::Value(loose::Bytes{std::string(*s)});
  }

  errors::Result<loose::Value> ext(std::size_t n) {
    auto type = r_.big_endian<std::int8_t>();
    if (!type) return truncated();
    auto payload = r_.take(n);
    if (!payload) return truncated();
    if (*type != kTimestampExt) {
      return errors::make("msgpack: unsupported extension type " + std::to_string(*type));
    }
    return timestamp(*payload);
  }

  // The optionals are dereferenced unchecked because each case has matched the exact payload size
  // that its reads consume. A new case must keep that balance.
  static errors::Result<loose::Value> timestamp(std::string_view payload) {
    Reader p(payload);
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    switch (payload.size()) {
      case 4:
        sec = *p.big_endian<std::uint32_t>();
        break;
      case 8: {
        auto both = *p.big_endian<std::uint64_t>();
        // The upper 30 bits are nanoseconds and the lower 34 bits seconds: 0x0000000400000001 is 1
        // second and 1 nanosecond.
        nsec = static_cast<std::int64_t>(both >> 34);
        sec = static_cast<std::int64_t>(both & 0x3ffffffffULL);
        break;
      }
      case 12:
        // In this form the nanoseconds come first, and the seconds are signed, which allows times
        // before 1970.
        nsec = *p.big_endian<std::uint32_t>();
        sec = *p.big_endian<std::int64_t>();
        break;
      default:
        return errors::make("msgpack: invalid timestamp length " + std::to_string(payload.size()));
    }
    // Time values count nanoseconds in 64 bits (about the years 1678 to 2262).
    std::int64_t ns = 0;
    // Twelve-byte seconds can lie far outside what 64-bit nanoseconds hold, so both steps are
    // checked; plain signed overflow would be undefined behaviour.
    if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns)) {
      return errors::make("msgpack: timestamp out of range");
    }
    return loose::Value(loose::Time(std::chrono::nanoseconds(ns)));
  }

  errors::Result<loose::Value> array(std::size_t n, std::size_t depth) {
    // The outermost value has depth 0, so 100 nested containers pass and the 101st fails. This
    // bounds the recursion and with it the stack.
    if (depth >= kMaxDepth) return errors::make("msgpack: nesting too deep");
    // Every element takes at least one byte.
    if (n > r_.remaining()) return truncated();
    loose::List list;
    // Must come after the length check: a five-byte header can claim over four billion elements,
    // and reserve would try to allocate them.
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return v.error();
      list.push_back(std::move(*v));
    }
    return loose::Value(std::move(list));
  }

  errors::Result<loose::Value> map(std::size_t n, std::size_t depth) {
    if (depth >= kMaxDepth) return errors::make("msgpack: nesting too deep");
    // A pair takes at least two bytes. Dividing avoids overflow in n * 2: with 5 bytes left, 3
    // pairs are refused because 3 > 2.
    if (n > r_.remaining() / 2) return truncated();
    loose::Map m;
    for (std::size_t i = 0; i < n; ++i) {
      auto k = value(depth + 1);
      if (!k) return k.error();
      // Points into k, which must stay alive until the key is moved out below.
      auto* key = k->get_if<std::string>();
      if (key == nullptr) {
        return errors::make("msgpack: map key is not a string (" +
                            std::string(loose::type_name(*k)) + ")");
      }
      auto v = value(depth + 1);
      if (!v) return v.error();
      // A repeated key keeps its last value.
      m.insert_or_assign(std::move(*key), std::move(*v));
    }
    return loose::Value(std::move(m));
  }

  Reader r_;
};

// Joins the lambdas into a single visitor. An exact parameter match wins over a conversion, so
// each arithmetic type needs its own lambda to keep its own format.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <class T>
void put_big_endian(std::string& out, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  // Starts at the top byte; for 16 bits the shifts are 8 and 0, so 258 becomes 01 02. The counter
  // must be signed, as the loop ends when it drops below zero.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(u >> shift)));
  }
}

void put_code(std::string& out, std::uint8_t code) { out.push_back(static_cast<char>(code)); }

// The type of v sets how many bytes follow the code, so callers cast v to the width that the code
// announces.
template <class T>
void put(std::string& out, std::uint8_t code, T v) {
  put_code(out, code);
  put_big_endian(out, v);
}

// Takes the first form that fits: 127 is 7f, 128 is cc 80, 256 is cd 01 00.
void put_uint_compact(std::string& out, std::uint64_t u) {
  if (u <= 0x7f) {
    put_code(out, static_cast<std::uint8_t>(u));
  } else if (u <= 0xff) {
    put(out, 0xcc, static_cast<std::uint8_t>(u));
  } else if (u <= 0xffff) {
    put(out, 0xcd, static_cast<std::uint16_t>(u));
  } else if (u <= 0xffffffff) {
    put(out, 0xce, static_cast<std::uint32_t>(u));
  } else {
    put(out, 0xcf, u);
  }
}

// Non-negative numbers use the unsigned forms, so 200 is written as cc c8 and decodes as a uint8.
// Negative ones take the narrowest signed form: -32 is e0, -33 is d0 df, -129 is d1 ff 7f.
void put_int_compact(std::string& out, std::int64_t i) {
  if (i >= 0) {
    put_uint_compact(out, static_cast<std::uint64_t>(i));
  } else if (i >= -32) {
    put_code(out, static_cast<std::uint8_t>(i));
  } else if (i >= INT8_MIN) {
    put(out, 0xd0, static_cast<std::int8_t>(i));
  } else if (i >= INT16_MIN) {
    put(out, 0xd1, static_cast<std::int16_t>(i));
  } else if (i >= INT32_MIN) {
    put(out, 0xd2, static_cast<std::int32_t>(i));
  } else {
    put(out, 0xd3, i);
  }
}

// Header of a str, bin, array or map: the fix form when `fix_code` is given and n fits it.
void put_header(std::string& out, std::size_t n, std::optional<std::uint8_t> fix_code,
                std::size_t fix_max, std::optional<std::uint8_t> code8, std::uint8_t code16,
                std::uint8_t code32) {
  // The fix code has zeros in its low bits, so OR puts the size there: 0xa0 with 5 gives 0xa5.
  // Arrays and maps pass no 8-bit code, so 16 elements go straight to the 16-bit form, dc 00 10.
  if (fix_code && n <= fix_max) {
    put_code(out, static_cast<std::uint8_t>(*fix_code | n));
  } else if (code8 && n <= 0xff) {
    put(out, *code8, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    put(out, code16, static_cast<std::uint16_t>(n));
  } else {
    put(out, code32, static_cast<std::uint32_t>(n));
  }
}

void put_str(std::string& out, std::string_view s) {
  put_header(out, s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
  out.append(s);
}

void put_bin(std::string& out, std::string_view b) {
  put_header(out, b.size(), std::nullopt, 0, 0xc4, 0xc5, 0xc6);
  out.append(b);
}

void put_time(std::string& out, loose::Time t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / kNanosPerSecond;
  std::int64_t nsec = ns % kNanosPerSecond;
  // Division rounds toward zero, but the format wants non-negative nanoseconds. For -1 ns it gives
  // 0 and -1, corrected here to -1 s and 999,999,999 ns.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    sec -= 1;
  }
  // The two shorter forms hold unsigned seconds of at most 34 bits. Whole seconds within 32 bits
  // take 4 bytes; a fraction or larger seconds take 8.
  if (sec >= 0 && (sec >> 34) == 0) {
    if (nsec == 0 && sec <= 0xffffffff) {
      put_code(out, 0xd6);
      put_big_endian(out, kTimestampExt);
      put_big_endian(out, static_cast<std::uint32_t>(sec));
    } else {
      put_code(out, 0xd7);
      put_big_endian(out, kTimestampExt);
      put_big_endian(out, static_cast<std::uint64_t>(nsec) << 34 | static_cast<std::uint64_t>(sec));
    }
    return;
  }
  // Times before 1970 end up here. The 12 counts 4 bytes of nanoseconds and 8 of seconds, without
  // the type byte.
  put(out, 0xc7, static_cast<std::uint8_t>(12));
  put_big_endian(out, kTimestampExt);
  put_big_endian(out, static_cast<std::uint32_t>(nsec));
  put_big_endian(out, sec);
}

}  // namespace

errors::Result<Decoded> decode(std::string_view bytes) {
  Decoder d(bytes);
  auto v = d.value(0);
  if (!v) return v.error();
  return Decoded{std::move(*v), d.used()};
}

void encode(const loose::Value& v, std::string& out) {
  std::visit(Overload{
                 [&](loose::Null) { put_code(out, 0xc0); },
                 [&](bool b) { put_code(out, b ? 0xc3 : 0xc2); },
                 [&](std::int8_t i) {
                   // The int8 values from -32 to 127 are exactly the fixint range, so a single
                   // byte is enough.
                   if (i >= -32) {
                     put_code(out, static_cast<std::uint8_t>(i));
                   } else {
                     put(out, 0xd0, i);
                   }
                 },
                 [&](std::int16_t i) { put(out, 0xd1, i); },
                 [&](std::int32_t i) { put(out, 0xd2, i); },
                 [&](std::int64_t i) { put(out, 0xd3, i); },
                 [&](loose::Int i) { put_int_compact(out, i.v); },
                 [&](std::uint8_t u) { put(out, 0xcc, u); },
                 [&](std::uint16_t u) { put(out, 0xcd, u); },
                 [&](std::uint32_t u) { put(out, 0xce, u); },
                 [&](std::uint64_t u) { put(out, 0xcf, u); },
                 [&](loose::Uint u) { put_uint_compact(out, u.v); },
                 [&](float f) { put(out, 0xca, std::bit_cast<std::uint32_t>(f)); },
                 [&](double d) { put(out, 0xcb, std::bit_cast<std::uint64_t>(d)); },
                 [&](const std::string& s) { put_str(out, s); },
                 [&](const loose::Bytes& b) { put_bin(out, b.data); },
                 [&](const loose::Array16& a) {
                   put_bin(out, std::string_view(reinterpret_cast<const char*>(a.data.data()), 16));
                 },
                 [&](const uuid::UUID& u) {
                   put_bin(out,
                           std::string_view(reinterpret_cast<const char*>(u.bytes.data()), 16));
                 },
                 [&](loose::Time t) { put_time(out, t); },
                 [&](const loose::List& l) {
                   // The header holds the element count, not a byte length, so exactly that many
                   // encoded values must follow.
                   put_header(out, l.size(), 0x90, 15, std::nullopt, 0xdc, 0xdd);
                   for (const auto& e : l) encode(e, out);
                 },
                 [&](const loose::Map& m) {
                   put_header(out, m.size(), 0x80, 15, std::nullopt, 0xde, 0xdf);
                   for (const auto& [k, e] : m) {
                     // Keys go out as plain strings, each directly before its value, in the map's
                     // iteration order.
                     put_str(out, k);
                     encode(e, out);
                   }
                 },
             },
             v.variant());
}

std::string encode(const loose::Value& v) {
  std::string out;
  encode(v, out);
  return out;
}

}  // namespace msgpack
