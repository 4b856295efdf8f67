// What every table of the tests shares: the name of each row's own test.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

}  // namespace support
