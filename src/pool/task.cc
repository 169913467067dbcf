/*
 * Names a task by its demangled dynamic type, falling back to the raw mangled name when demangling
 * fails.
 */
#include "pool/task.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace agg::pool {

std::string Task::String() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled != nullptr) return demangled.get();
  return mangled;
}

}  // namespace agg::pool
