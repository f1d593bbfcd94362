#pragma once

#include <ostream>
#include <string>

namespace mirelvanta::ring_testing {

// Names each instance of a table-driven test after the `name` field of its case.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& instance) const {
    return instance.param.name;
  }
};

// Prints a case as its name, so that test listings (and the CTest entries made from them) stay short.
// Bring it into the namespace of the case structs with `using ring_testing::PrintTo;`.
template <class Case>
  requires requires(const Case& c) { std::string{c.name}; }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

}  // namespace mirelvanta::ring_testing
