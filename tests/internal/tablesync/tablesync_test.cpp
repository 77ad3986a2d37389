/*
 * Follows JSON table records through decodeTable, reshapeTable and buildInsertCmd, and checks the
 * SQL text with its bound arguments. Reshaping narrows a record to the wanted columns and
 * renumbers them; the insert is built from that result. The last test checks the conversion of
 * single JSON values and the null test.
 */
#include <gtest/gtest.h>

#include "internal/tablesync/insert.hpp"
#include "internal/tablesync/reshape.hpp"

namespace {

using jsonfields::Json;
using tablesync::Table;

// A failed decode is recorded by EXPECT, as ASSERT can't be used in a function returning a value.
Table record(const char* json) {
  auto t = tablesync::decodeTable(json);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return *t;
}

// Gives each name a row of its own, a list with one value.
std::vector<loose::List> columns(std::initializer_list<loose::Value> names) {
  std::vector<loose::List> rows;
  for (const auto& n : names) rows.push_back(loose::List{n});
  return rows;
}

TEST(ReshapeAndInsert, KeepOnlyTheTablesColumnsInNameOrder) {
  auto t = record(R"({"name": "we\"ird", "schema": "public",
      "columns": {"z": 0, "a": 2, "gone": 1, "B\"q": 3},
      "data": [["z1", "x", "a1", "b1"], ["z2", null, "a2", "b2"], [null, "x", "a3", "b3"],
               ["z4", "x", ["a", null], "b4"], ["z5", "x", [], {"k": 1}]]})");
  auto shaped = tablesync::reshapeTable(t, columns({"B\"q", "a", "not_sent", "z"}));
  ASSERT_TRUE(shaped.ok()) << shaped.error().message;
  EXPECT_EQ(shaped->Schema, "protected");
  // Positions follow byte order, so "B" sorts before "a": B"q moves from 3 to 0, a from 2 to 1 and
  // z from 0 to 2.
  EXPECT_EQ(shaped->Columns, (std::map<std::string, std::int64_t>{{"B\"q", 0}, {"a", 1}, {"z", 2}}));
  auto insert = tablesync::buildInsertCmd(*shaped);
  ASSERT_TRUE(insert.ok());
  EXPECT_EQ(insert->text,
            "INSERT INTO \"protected\".\"we\"\"ird\" (\"B\"\"q\",\"a\",\"z\") VALUES\n"
            "  ($1, $2, $3),\n"
            "  ($4, $5, $6),\n"
            "  ($7, $8, $9)")
      << "the null in a dropped column does not matter; rows with a null (or an array holding one) are left out";
  // Rows 1, 2 and 5 remain. An object is bound as JSON text, while an empty array stays a list and
  // doesn't count as null.
  EXPECT_EQ(insert->args, (loose::List{"b1", "a1", "z1", "b2", "a2", "z2", R"({"k":1})", loose::List{}, "z5"}));
}

TEST(ReshapeAndInsert, RejectsWhatCannotBeApplied) {
  // Column b sits at position 3, so a row needs four values; the second has two and is reported as
  // row 1, counting from zero.
  auto t = record(R"({"name": "short", "columns": {"a": 0, "b": 3}, "data": [["a", 1, 2, "b"], ["a", 1]]})");
  auto shaped = tablesync::reshapeTable(t, columns({"a", "b"}));
  ASSERT_FALSE(shaped.ok());
  EXPECT_EQ(shaped.error().message, "update table short: row 1 has no value for column \"b\" at position 3");

  auto odd = tablesync::reshapeTable(t, columns({"a", std::int32_t{7}}));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message, "update table short: column not type string");

  // One cell is null and the other an array holding null, so both rows drop out; that gives an
  // empty command, not an error.
  auto nulls = record(R"({"name": "n", "columns": {"a": 0}, "data": [[null], [[null]]]})");
  auto empty = tablesync::buildInsertCmd(*tablesync::reshapeTable(nulls, columns({"a"})));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "") << "nothing to insert";
}

TEST(SqlVar, BindsJsonValues) {
  EXPECT_EQ(tablesync::SqlVar(Json::parse("1234567")), loose::Value(1234567.0));
  EXPECT_EQ(tablesync::SqlVar(Json::parse(R"([["a"], []])")), loose::Value(loose::List{loose::List{"a"}, loose::List{}}));
  // JSON's escaped backslash becomes one backslash before the letter n, not a newline, and the
  // apostrophe isn't doubled.
  EXPECT_EQ(tablesync::SqlVar(Json::parse(R"("it's \\n")")), loose::Value("it's \\n"));
  EXPECT_TRUE(tablesync::Nullfound(Json::parse("[1, null]")));
  EXPECT_FALSE(tablesync::Nullfound(Json::parse("[[null]]"))) << "one level deep only";
}

}  // namespace
