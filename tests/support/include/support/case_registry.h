#pragma once
// The suite's registry, assembled at compile time from the cases' own
// declarations, so that each case is named in one place only.
//
// A file of cases defines, before its first case:
//   constexpr int kFirstCase = __COUNTER__;
//   constexpr std::string_view kSourceFile = "...";
//   constexpr unsigned kNameColumn = ...;  // where a name starts on its line
// declares each case with CASE(name) { ... }, and after the last one:
//   constexpr auto kRegistry = support::sorted_registry<__COUNTER__ - kFirstCase - 1>(
//       [](auto number) { return descriptor_of(number); });

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "runner/descriptor.h"

namespace support {

/// The N-th case of a file (from 0, in declaration order), as a type.
template <std::size_t N>
struct CaseNumber {};

/// The descriptors of a file's `Count` cases, from `describe` (which maps a
/// CaseNumber to its descriptor), in ascending byte order of their names.
template <std::size_t Count, typename Describe>
constexpr std::array<runner::TestDescriptor, Count> sorted_registry(Describe describe) {
  return [&]<std::size_t... N>(std::index_sequence<N...>) {
    std::array<runner::TestDescriptor, Count> cases{describe(CaseNumber<N>{})...};
    std::sort(cases.begin(), cases.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return cases;
  }
  (std::make_index_sequence<Count>{});
}

}  // namespace support

/// Declares the case `case_name` and descriptor_of() for its number: the name,
/// the line of the declaration, the file's kSourceFile and kNameColumn.
#define CASE(case_name)                                                                         \
  void case_name();                                                                             \
  constexpr ::runner::TestDescriptor descriptor_of(                                             \
      ::support::CaseNumber<__COUNTER__ - kFirstCase - 1>) {                                    \
    return {                                                                                    \
        .name = #case_name,                                                                     \
        .source_file = kSourceFile,                                                             \
        .start_line = __LINE__,                                                                 \
        .start_column = kNameColumn,                                                            \
        .end_line = __LINE__,                                                                   \
        .end_column = kNameColumn + static_cast<unsigned>(std::string_view(#case_name).size()), \
        .ignored = false,                                                                       \
        .expected_failure = ::runner::ExpectedFailure::none,                                    \
        .compile_only = false,                                                                  \
        .build_only = false,                                                                    \
        .kind = ::runner::TestKind::integration,                                                \
        .function = &::runner::case_function<&case_name>,                                       \
    };                                                                                          \
  }                                                                                             \
  void case_name()
