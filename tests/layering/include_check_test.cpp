// The include check (scripts/checks.d/10-layering.sh) on a copy of the tree with includes planted
// in files of kova_base: every way of writing an upward include is found, a lawful one is not.
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A copy of what the check reads: src/, scripts/ and README.md; removed by the destructor.
class tree_copy {
public:
	tree_copy()
	{
		std::string pattern = (fs::temp_directory_path() / "kova-layering-XXXXXX").string();
		if (::mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error{"mkdtemp failed"};
		m_root = pattern;
		fs::path const source = fs::path{KOVA_TEST_SOURCE_DIR}.parent_path();
		for (const char *part : {"src", "scripts"})
			fs::copy(source / part, m_root / part, fs::copy_options::recursive);
		fs::copy(source / "README.md", m_root / "README.md");
	}
	~tree_copy()
	{
		std::error_code ignored;
		fs::remove_all(m_root, ignored);
	}
	tree_copy(const tree_copy &) = delete;
	tree_copy &operator=(const tree_copy &) = delete;

	// Adds `line` after the first line of src/<file>.
	void plant(const std::string &file, const std::string &line) const
	{
		fs::path const path = m_root / "src" / file;
		std::ifstream in{path};
		std::string first;
		std::getline(in, first);
		std::stringstream rest;
		rest << in.rdbuf();
		in.close();
		std::ofstream{path, std::ios::trunc} << first << '\n' << line << '\n' << rest.str();
	}

	[[nodiscard]] const fs::path &root() const { return m_root; }

private:
	fs::path m_root;
};

TEST(include_check, finds_an_upward_include_however_it_is_written)
{
	struct planted {
		const char *file;
		const char *include;
	};
	std::vector<planted> const upward = {
		{"utility/join.cpp", "#include \"../benchmark.hpp\""},
		{"utility/string_utils.cpp", "#include \"../../src/benchmark.hpp\""},
		{"utility/file_utils.cpp", "#include \"./../utility/../benchmark.hpp\""},
		{"utility/escape_non_printable.cpp", "#include <benchmark.hpp>"},
		{"aligned_buffer.cpp", "#  include \"benchmark.hpp\""},
	};
	tree_copy tree;
	for (planted const &p : upward)
		tree.plant(p.file, p.include);
	// Within kova_base, written relatively: not a finding.
	tree.plant("utility/join.cpp", "#include \"../utility/string_utils.hpp\"");

	auto const result = kova::test::run_program(
		"/bin/bash", {(tree.root() / "scripts/checks.d/10-layering.sh").string()}, std::chrono::seconds{300});
	EXPECT_EQ(result.status, 1) << result.out << result.err;
	for (planted const &p : upward) {
		SCOPED_TRACE(p.include);
		EXPECT_NE(result.out.find(std::string{"[layering] src/"} + p.file +
					  " (kova_base) includes benchmark.hpp (kova_engine), which kova_base does not build on\n"),
			  std::string::npos)
			<< result.out;
	}
	EXPECT_EQ(result.out.find("string_utils.hpp"), std::string::npos) << result.out;
	EXPECT_NE(result.out.find("[layering] FAILED: " + std::to_string(upward.size()) + " finding(s)"),
		  std::string::npos)
		<< result.out;
}

} // namespace
