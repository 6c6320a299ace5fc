#pragma once
// Test support: the example working folder that scripts/make-example-folder writes, built
// from the same table (scripts/example-folder) without a shell, so that it is made the same
// way on Linux and Windows.
#include <filesystem>
#include <string>

namespace brimvale::testing {

// Writes the example folder into `folder` (which must not exist yet or be empty) with the
// veltrane-synth program `synth`; fails the test and returns false when a recording cannot be made.
bool make_example_folder(const std::string& synth, const std::filesystem::path& folder);

}  // namespace brimvale::testing
