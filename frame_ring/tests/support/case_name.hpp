#pragma once

#include <string>

namespace mirelvanta::ring_testing {

// Names each instance of a table-driven test after the `name` field of its case.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& instance) const {
    return instance.param.name;
  }
};

}  // namespace mirelvanta::ring_testing
