// What every table of the tests shares: the name of each row's own test, and how a row is printed.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

namespace support {

// Names each test of a table by its row's name, for INSTANTIATE_TEST_SUITE_P: a row's name is
// CamelCase, unique in its table and never changes, since CTest lists the tests by it.
struct RowName {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

// Names each test of a table of pairs of rows (testing::Combine of two tables) by the names of its
// two rows, one after the other.
struct PairName {
  template <typename First, typename Second>
  std::string operator()(const testing::TestParamInfo<std::tuple<First, Second>>& info) const {
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
  }
};

// A row of a table: a struct whose `name` names its test.
template <typename Row>
concept NamedRow = requires(const Row& row) {
  std::string_view(row.name);
};

// Prints a row as its name wherever GoogleTest shows a value (a test's parameter, a failure), in
// place of the row's bytes. GoogleTest finds it by the row's own namespace: each file of tables
// says `using support::PrintTo;` in the namespace of its rows. Being constrained, it is taken over
// GoogleTest's own template for every row, and for nothing else.
template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

}  // namespace support
