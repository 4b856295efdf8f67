// What every table of the tests shares: the name of each row's own test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace support {

// Names each test of a table by its row's name, for INSTANTIATE_TEST_SUITE_P: a row's name is
// CamelCase, unique in its table and never changes, since CTest lists the tests by it.
struct RowName {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

}  // namespace support
