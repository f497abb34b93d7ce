// A directory under the system's temporary directory, removed with what it holds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kova::test {

class temporary_directory {
public:
	// `prefix` starts the directory's name; six random characters follow.
	explicit temporary_directory(const std::string &prefix = "kova_test_")
	{
		std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
		if (::mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		m_path = pattern;
	}
	~temporary_directory()
	{
		std::error_code ignored;
		std::filesystem::remove_all(m_path, ignored);
	}
	temporary_directory(const temporary_directory &) = delete;
	temporary_directory &operator=(const temporary_directory &) = delete;

	[[nodiscard]] const std::filesystem::path &path() const { return m_path; }
	[[nodiscard]] std::string file(const std::string &name) const { return (m_path / name).string(); }

private:
	std::filesystem::path m_path;
};

} // namespace kova::test
