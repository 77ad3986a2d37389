/*
 * Checks how fillRecord turns loosely typed values, such as a row read from a store, into plain
 * C++ objects. A record describes itself through a fields() table, or through a FieldTable
 * specialization outside the type, whose entries tie members to keys. The main table test starts
 * each case from filled(), applies one map, and compares the error text, the resulting fields or
 * both. Other tests cover targets that are refused and targets that are not records. Error texts
 * are compared in full, so their exact wording, doubled spaces included, is part of what is
 * tested.
 */
#include "internal/loose/record.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>

#include "tests/support/loose_print.hpp"

namespace convtest {

struct Inner {
  std::string Name;
  std::int32_t N = 0;
  static constexpr auto fields() {
    using loose::field;
    // Only the part of the tag before the comma is the key, so rows call this field "name".
    return std::tuple{field("Name", &Inner::Name, "name,omitempty"), field("N", &Inner::N, "n")};
  }
};

// A record whose error texts keep the name it had in another namespace.
struct Moved {
  std::string Name;
  static constexpr std::string_view kRecordName = "oldpkg.Moved";
  static constexpr auto fields() { return std::tuple{loose::field("Name", &Moved::Name)}; }
};

// The shapes of the records that the alert store fills from rows.
struct Row {
  uuid::UUID Id;
  std::string Text;
  loose::Time When;
  std::int8_t Small = 0;
  std::int64_t Big = 0;
  std::uint16_t U16 = 0;
  loose::Int Machine;
  bool Flag = false;
  float F32 = 0;
  double F64 = 0;
  loose::Number Num;
  std::array<std::int32_t, 3> Triple{};
  // Has the size of Id but follows other rules: this one accepts a byte string of 16, which Id
  // refuses, while Id parses text.
  std::array<std::uint8_t, 16> Key16{};
  std::vector<std::string> Names;
  std::vector<std::uint8_t> Raw;
  std::vector<Inner> Items;
  Inner Nested;
  // A null gives this and Ptr a zero element to hold instead of leaving them empty; an element
  // that Ptr already holds is filled in place.
  std::optional<std::int32_t> Maybe;
  std::unique_ptr<Inner> Ptr;
  loose::Value Any;
  bool IsRepeated = false;

  static constexpr auto fields() {
    using loose::field;
    // The order matters: fields are filled from top to bottom and the first failure ends the work,
    // so the partial-fill case relies on Text standing before Flag and Nested after it.
    return std::tuple{
        field("Id", &Row::Id, "id"),
        field("Text", &Row::Text, "text"),
        field("When", &Row::When, "time"),
        field("Small", &Row::Small, "small"),
        field("Big", &Row::Big, "big"),
        field("U16", &Row::U16, "u16"),
        field("Machine", &Row::Machine, "machine"),
        field("Flag", &Row::Flag, "flag"),
        field("F32", &Row::F32, "f32"),
        field("F64", &Row::F64, "f64"),
        field("Num", &Row::Num, "num"),
        field("Triple", &Row::Triple, "triple"),
        field("Key16", &Row::Key16, "key16"),
        field("Names", &Row::Names, "names"),
        field("Raw", &Row::Raw, "raw"),
        field("Items", &Row::Items, "items"),
        field("Nested", &Row::Nested, "nested"),
        field("Maybe", &Row::Maybe, "maybe"),
        field("Ptr", &Row::Ptr, "ptr"),
        field("Any", &Row::Any, "any"),
        field("IsRepeated", &Row::IsRepeated),
    };
  }
};

// A record that cannot declare its own table.
struct Foreign {
  std::string Label;
};

}  // namespace convtest

// Stands at global scope, because a specialization must be declared in a namespace that encloses
// the template's own, and ahead of the first fillRecord on Foreign, which would otherwise
// instantiate the general table.
template <>
struct loose::FieldTable<convtest::Foreign> {
  static constexpr auto fields() {
    return std::tuple{loose::field("Label", &convtest::Foreign::Label, "label")};
  }
};

namespace {

using namespace std::chrono_literals;
using convtest::Moved;
using convtest::Row;
using loose::fillRecord;
using loose::Bytes;
using loose::List;
using loose::Map;
using loose::Value;

const char* kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

uuid::UUID id(const char* text) { return uuid::parse(text).value(); }

loose::Array16 bytes16() {
  loose::Array16 a;
  // Gives 1 to 16, different in each place, so a swapped or missing byte shows in a comparison.
  for (std::size_t i = 0; i < 16; ++i) a.data[i] = static_cast<std::uint8_t>(i + 1);
  return a;
}

// Every field away from its zero value, so that a conversion to zero shows.
Row filled() {
  Row r;
  r.Id = id(kId);
  r.Text = "old";
  r.When = loose::Time(5s);
  r.Small = 7;
  r.Big = 7;
  r.U16 = 7;
  r.Machine = loose::Int{7};
  r.Flag = true;
  r.F32 = 7;
  r.F64 = 7;
  // A Number holds text, so the cases can check exact digits: 1e21 and 1e-7 come out in plain
  // decimal notation, without an exponent.
  r.Num = {"7"};
  r.Triple = {7, 7, 7};
  r.Key16.fill(7);
  r.Names = {"old"};
  r.Raw = {7};
  // A single element leaves a capacity of 1 with the common standard libraries, and two cases rest
  // on that: a list of one reuses this element, while a list of two does not fit and gets new
  // ones.
  r.Items = {{"old", 7}};
  r.Nested = {"old", 7};
  r.Maybe = 7;
  r.Ptr = std::make_unique<convtest::Inner>(convtest::Inner{"old", 7});
  r.Any = "old";
  r.IsRepeated = true;
  return r;
}

TEST(FillRecord, FillsAnAlertShapedRecordFromARowAndKeepsAbsentFields) {
  const auto t = loose::Time(1'700'000'000s + 123ns);
  // The names arrive once as text and once as Bytes, and both fill a std::string. The key
  // "unknown" matches no field and is ignored without an error.
  Map row{{"id", kId},          {"text", "disk full"}, {"time", t},
          {"key16", bytes16()}, {"unknown", 1.5},      {"names", List{"a", Bytes{"b"}}}};
  Row r;
  r.IsRepeated = true;
  ASSERT_TRUE(fillRecord(row, &r).ok());
  EXPECT_EQ(r.Id, id(kId));
  EXPECT_EQ(r.Text, "disk full");
  EXPECT_EQ(r.When, t);
  EXPECT_EQ(r.Key16, bytes16().data);
  EXPECT_EQ(r.Names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.IsRepeated) << "the row has no key \"IsRepeated\"";

  // The same record is filled again, and a call changes just the fields whose keys it finds.
  ASSERT_TRUE(fillRecord(Map{{"IsRepeated", false}}, &r).ok());
  EXPECT_FALSE(r.IsRepeated) << "a field without a tag is matched by its declared name";
  // If "ID" matched the field Id, "x" would fail to parse as a UUID and the call would not
  // succeed.
  ASSERT_TRUE(fillRecord(Map{{"isrepeated", true}, {"ID", "x"}}, &r).ok());
  EXPECT_FALSE(r.IsRepeated) << "keys are matched exactly";
}

struct FieldCase {
  const char* name;
  Map row;
  std::string error;  // empty: the conversion succeeds
  // May be empty. It also runs for a case with an error, to look at what was filled before the
  // failure.
  std::function<void(const Row&)> check;
};

// Each case has a fresh record without zeros, so a field that ends up at zero was written by the
// conversion. Among the numbers tried, float fields accept a double and refuse the rest, even a
// float32, and a Number accepts int64 and double but refuses int32.
TEST(FillRecord, ConvertsEachFieldKind) {
  const auto u = id(kId);
  // 1e39 and -1e39 both lie beyond the largest float, about 3.4e38, and give the same text.
  const std::string overflow = "conv2Float: float32 value overflow for float32";
  // Integer conversion keeps the low bits: 300 is 256 + 44, so an int8 ends up as 44; -1 in 16
  // unsigned bits is 65535; the largest uint64 has all bits set, which an int64 reads as -1.
  // Elements of an array follow the same rules as single fields, so the "x" in the triple becomes
  // 0 instead of an error.
  const FieldCase cases[] = {
      // Nothing (a NULL column) gives each kind's zero, except for the two float-like kinds.
      {"null zeroes",
       Map{{"id", {}},     {"text", {}},   {"time", {}},   {"small", {}},  {"big", {}},
           {"u16", {}},    {"machine", {}}, {"flag", {}},  {"f64", {}},    {"triple", {}},
           {"key16", {}},  {"names", {}},  {"raw", {}},    {"items", {}},  {"nested", {}},
           {"maybe", {}},  {"ptr", {}},    {"any", {}}},
       "",
       [](const Row& r) {
         EXPECT_TRUE(r.Id.is_nil());
         EXPECT_EQ(r.Text, "");
         EXPECT_EQ(r.When, loose::Time{});
         EXPECT_EQ(r.Small, 0);
         EXPECT_EQ(r.Big, 0);
         EXPECT_EQ(r.U16, 0);
         EXPECT_EQ(r.Machine.v, 0);
         EXPECT_FALSE(r.Flag);
         EXPECT_EQ(r.F64, 0);
         EXPECT_EQ(r.Triple, (std::array<std::int32_t, 3>{}));
         EXPECT_EQ(r.Key16, (std::array<std::uint8_t, 16>{}));
         EXPECT_TRUE(r.Names.empty());
         EXPECT_TRUE(r.Raw.empty());
         EXPECT_TRUE(r.Items.empty());
         EXPECT_EQ(r.Nested.Name, "");
         EXPECT_EQ(r.Nested.N, 0);
         // An empty optional never equals a value, so this also shows that Maybe holds an element.
         EXPECT_EQ(r.Maybe, 0);
         ASSERT_NE(r.Ptr, nullptr);
         EXPECT_EQ(r.Ptr->Name, "");
         EXPECT_TRUE(r.Any.is_null());
       }},
      {"null float32", Map{{"f32", {}}},
       "Map2Struct: failed to unpack var f32 (conv err: type mismatch for float (float32))", {}},
      {"null number", Map{{"num", {}}},
       "Map2Struct: failed to unpack var num (conv err: conv2String: bad numeric input type "
       "(json.Number))",
       {}},

      // Integers convert between all widths without a range check; anything else gives 0.
      {"int8 wraps", Map{{"small", std::int64_t{300}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Small, 44); }},
      {"uint16 from negative", Map{{"u16", std::int8_t{-1}}}, "",
       [](const Row& r) { EXPECT_EQ(r.U16, 65535); }},
      {"int64 from uint64 max", Map{{"big", std::numeric_limits<std::uint64_t>::max()}}, "",
       [](const Row& r) { EXPECT_EQ(r.Big, -1); }},
      {"machine int from uint32", Map{{"machine", std::uint32_t{4000000000}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Machine.v, 4000000000); }},
      {"int from float", Map{{"small", 3.7}, {"big", "12"}}, "",
       [](const Row& r) {
         // A source that is not an integer gives 0 without an error: 3.7 is not cut to 3, and "12"
         // is not parsed.
         EXPECT_EQ(r.Small, 0);
         EXPECT_EQ(r.Big, 0);
       }},

      {"bool", Map{{"flag", false}}, "", [](const Row& r) { EXPECT_FALSE(r.Flag); }},
      {"bool from text", Map{{"flag", "true"}},
       "Map2Struct: failed to unpack var flag (conv err: conv2Bool:  bad input type (string))", {}},

      {"float32 narrowed", Map{{"f32", -1.5}}, "", [](const Row& r) { EXPECT_EQ(r.F32, -1.5f); }},
      {"float32 overflow", Map{{"f32", 1e39}},
       "Map2Struct: failed to unpack var f32 (conv err: " + overflow + ")", {}},
      {"float32 negative overflow", Map{{"f32", -1e39}},
       "Map2Struct: failed to unpack var f32 (conv err: " + overflow + ")", {}},
      {"float32 from float32", Map{{"f32", 1.5f}},
       "Map2Struct: failed to unpack var f32 (conv err: type mismatch for float (float32))", {}},
      {"float64 from int", Map{{"f64", std::int64_t{1}}},
       "Map2Struct: failed to unpack var f64 (conv err: type mismatch for float (int64))", {}},

      {"number from int64", Map{{"num", std::int64_t{-42}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Num.text, "-42"); }},
      {"number from large float", Map{{"num", 1e21}}, "",
       [](const Row& r) { EXPECT_EQ(r.Num.text, "1000000000000000000000"); }},
      {"number from small float", Map{{"num", 1e-7}}, "",
       [](const Row& r) { EXPECT_EQ(r.Num.text, "0.0000001"); }},
      {"number from inexact float", Map{{"num", 0.1}}, "",
       [](const Row& r) { EXPECT_EQ(r.Num.text, "0.1"); }},
      {"number from int32", Map{{"num", std::int32_t{1}}},
       "Map2Struct: failed to unpack var num (conv err: conv2String: bad numeric input type "
       "(int32))",
       {}},

      {"text from bytes", Map{{"text", Bytes{std::string("a\0b", 3)}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Text, std::string("a\0b", 3)); }},
      {"text from int", Map{{"text", std::int8_t{1}}},
       "Map2Struct: failed to unpack var text (conv err: msgpack conv2String: bad input type "
       "(int8))",
       {}},

      {"uuid from 16 bytes", Map{{"id", bytes16()}}, "",
       [](const Row& r) { EXPECT_EQ(r.Id.bytes, bytes16().data); }},
      {"uuid from uuid", Map{{"id", u}}, "", [u](const Row& r) { EXPECT_EQ(r.Id, u); }},
      {"uuid from urn text", Map{{"id", std::string("urn:uuid:") + kId}}, "",
       [u](const Row& r) { EXPECT_EQ(r.Id, u); }},
      {"uuid from bad text", Map{{"id", "nope"}},
       "Map2Struct: failed to unpack var id (conv err: convert2Array: unable to parse uuid: "
       "invalid UUID length: 4)",
       {}},
      {"uuid from byte string", Map{{"id", Bytes{std::string(16, 'x')}}},
       "Map2Struct: failed to unpack var id (conv err: convert2Array: unsupported input data "
       "type for uuid out ([]uint8))",
       {}},

      {"array element-wise", Map{{"triple", List{std::int8_t{1}, std::uint64_t{2}, "x"}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Triple, (std::array<std::int32_t, 3>{1, 2, 0})); }},
      {"array too short", Map{{"triple", List{1, 2}}},
       "Map2Struct: failed to unpack var triple (conv err: expected array length 3; supplied "
       "array of length 2)",
       {}},
      {"array from text", Map{{"triple", "123"}},
       "Map2Struct: failed to unpack var triple (conv err: convert2Array:  input data not a "
       "slice)",
       {}},
      {"byte array from byte string", Map{{"key16", Bytes{std::string(16, 'x')}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Key16[15], 'x'); }},

      {"list element error", Map{{"names", List{"a", std::int8_t{1}}}},
       "Map2Struct: failed to unpack var names (conv err: msgpack conv2String: bad input type "
       "(int8))",
       {}},
      {"list from text", Map{{"names", "a"}},
       "Map2Struct: failed to unpack var names (conv err: convert2Slice:  input data not a slice)",
       {}},
      {"list from 16-byte array", Map{{"raw", bytes16()}},
       "Map2Struct: failed to unpack var raw (conv err: convert2Slice:  input data not a slice)",
       {}},
      {"byte list from byte string", Map{{"raw", Bytes{"ab"}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Raw, (std::vector<std::uint8_t>{'a', 'b'})); }},
      {"list reuses its elements", Map{{"items", List{Map{{"name", "a"}}}}}, "",
       [](const Row& r) {
         ASSERT_EQ(r.Items.size(), 1u);
         EXPECT_EQ(r.Items[0].Name, "a");
         EXPECT_EQ(r.Items[0].N, 7) << "an element within capacity keeps what the map lacks";
       }},
      {"list grows into new elements",
       Map{{"items", List{Map{{"name", "a"}}, Map{{"n", std::int16_t{2}}}}}}, "",
       [](const Row& r) {
         ASSERT_EQ(r.Items.size(), 2u);
         EXPECT_EQ(r.Items[0].Name, "a");
         // Two elements exceed the capacity of 1, so the list starts from new, zeroed elements and
         // the old 7 is gone even at index 0.
         EXPECT_EQ(r.Items[0].N, 0);
         EXPECT_EQ(r.Items[1].Name, "");
         EXPECT_EQ(r.Items[1].N, 2);
       }},
      {"nested record error", Map{{"items", List{Map{{"name", std::int8_t{5}}}}}},
       "Map2Struct: failed to unpack var items (conv err: Map2Struct: failed to unpack var name "
       "(conv err: msgpack conv2String: bad input type (int8)))",
       {}},
      {"record from text", Map{{"nested", "x"}},
       "Map2Struct: failed to unpack var nested (conv err: map2struct input type error: Expected "
       "Map[string] but received string)",
       {}},
      {"time from text", Map{{"time", "2024-01-01T00:00:00Z"}},
       "Map2Struct: failed to unpack var time (conv err: map2struct input type error: Expected "
       "Map[string] but received string)",
       {}},

      {"references", Map{{"maybe", std::int8_t{5}}, {"ptr", Map{{"name", "p"}}}}, "",
       [](const Row& r) {
         EXPECT_EQ(r.Maybe, 5);
         ASSERT_NE(r.Ptr, nullptr);
         EXPECT_EQ(r.Ptr->Name, "p");
         EXPECT_EQ(r.Ptr->N, 7) << "an existing element is filled in place";
       }},
      {"untyped", Map{{"any", List{std::uint8_t{1}, Map{}}}}, "",
       [](const Row& r) { EXPECT_EQ(r.Any, Value(List{std::uint8_t{1}, Map{}})); }},

      // Fields are filled in declaration order up to the first failure.
      {"partial fill", Map{{"text", "new"}, {"flag", 1}, {"nested", Map{{"name", "new"}}}},
       "Map2Struct: failed to unpack var flag (conv err: conv2Bool:  bad input type (int32))",
       [](const Row& r) {
         // Text was written before Flag failed and stays written: a failure does not undo earlier
         // fields.
         EXPECT_EQ(r.Text, "new");
         // Nested comes after Flag in the table, so it is not reached.
         EXPECT_EQ(r.Nested.Name, "old");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row holds a unique_ptr and cannot be copied, so each case builds its own.
    Row r = filled();
    auto st = fillRecord(c.row, &r);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.error);
    }
    if (c.check) c.check(r);
  }
}

TEST(FillRecord, RefusesOutVariablesItCannotFill) {
  Row r;
  Row* none = nullptr;
  std::map<std::string, Value> m;
  std::complex<double> z;
  // In the type names a vector is spelled [] and an optional *, hence []*json.Number.
  std::vector<std::optional<loose::Number>> numbers;
  Moved moved;
  Moved* noMoved = nullptr;
  // Three kinds of refusal: a target passed by value, a null pointer, and a pointer to a type that
  // cannot be filled. A bare nullptr has no type to name, so its text differs from that of a typed
  // null. kRecordName is used behind a pointer as well, as in *oldpkg.Moved.
  const std::pair<errors::Status, std::string> cases[] = {
      {fillRecord(Map{}, r), "out variable must be pointer\"convtest.Row\""},
      {fillRecord(Map{}, numbers), "out variable must be pointer\"[]*json.Number\""},
      {fillRecord(Map{}, nullptr), "out variable must be pointer%!q(<nil>)"},
      {fillRecord(Map{}, none), "out variable must not be nil value of \"*convtest.Row\""},
      {fillRecord(Map{}, moved), "out variable must be pointer\"oldpkg.Moved\""},
      {fillRecord(Map{}, noMoved), "out variable must not be nil value of \"*oldpkg.Moved\""},
      {fillRecord(Map{}, &m), "unsupported type map"},
      {fillRecord(Map{}, &z), "can't unpack type complex128 (complex128)"},
  };
  for (const auto& [st, text] : cases) {
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_EQ(st.error().message, text);
  }
}

TEST(FillRecord, FillsTopLevelListsArraysReferencesAndForeignRecords) {
  // The four elements shrink to the two in the input, and none of the old content is left at the
  // end.
  std::vector<std::int64_t> ints{9, 9, 9, 9};
  ASSERT_TRUE(fillRecord(List{std::int8_t{1}, std::uint32_t{2}}, &ints).ok());
  EXPECT_EQ(ints, (std::vector<std::int64_t>{1, 2}));

  std::array<std::string, 2> pair;
  // A fixed array cannot be resized like a list, so the input has to supply enough values, two
  // here.
  ASSERT_TRUE(fillRecord(List{"a", "b"}, &pair).ok());
  EXPECT_EQ(pair[1], "b");

  std::optional<convtest::Inner> inner;
  ASSERT_TRUE(fillRecord(Map{{"name", "x"}}, &inner).ok());
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->Name, "x");

  // vector<bool> packs its elements into bits, so they cannot be reached through a bool pointer
  // like those of other vectors.
  std::vector<bool> flags;
  ASSERT_TRUE(fillRecord(List{true, false, true}, &flags).ok());
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));

  convtest::Foreign f;
  ASSERT_TRUE(fillRecord(Map{{"label", "l"}}, &f).ok());
  EXPECT_EQ(f.Label, "l");

  // Nothing at the top level fills the target's zero instead of failing.
  Row r = filled();
  // A null is not an empty map: with a map, fields without a key keep their values, while a null
  // resets them, IsRepeated included.
  ASSERT_TRUE(fillRecord(Value{}, &r).ok());
  EXPECT_EQ(r.Text, "");
  EXPECT_FALSE(r.IsRepeated);
  std::int32_t n = 5;
  ASSERT_TRUE(fillRecord(Value{}, &n).ok());
  EXPECT_EQ(n, 0);
}

}  // namespace
