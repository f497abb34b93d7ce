// Where the comch stand-in's clients and servers meet during a test program. A program whose tests
// meet registers private_comch_place: KOVA_COMCH_DIR then names a directory of the program's own,
// for it and every process it starts, removed when its tests end. The user's default place is left
// to the cases that test it (default_comch_place), which take it only while they run.
#pragma once

#include "support/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace kova::test {

inline constexpr const char *comch_place_variable = "KOVA_COMCH_DIR";

// The place the program's tests meet in now: KOVA_COMCH_DIR, else the user's default place.
inline std::string comch_place()
{
	const char *chosen = std::getenv(comch_place_variable);
	if (chosen != nullptr && chosen[0] != '\0')
		return chosen;
	return "/tmp/kova_comch-" + std::to_string(::geteuid());
}

// KOVA_COMCH_DIR set to `place` (unset for null) while the object lives, its earlier value after.
class scoped_comch_place {
public:
	explicit scoped_comch_place(const char *place)
	{
		if (const char *earlier = std::getenv(comch_place_variable))
			m_earlier = earlier;
		if (place != nullptr)
			::setenv(comch_place_variable, place, 1);
		else
			::unsetenv(comch_place_variable);
	}
	explicit scoped_comch_place(const std::string &place) : scoped_comch_place{place.c_str()} {}
	~scoped_comch_place()
	{
		if (m_earlier)
			::setenv(comch_place_variable, m_earlier->c_str(), 1);
		else
			::unsetenv(comch_place_variable);
	}
	scoped_comch_place(const scoped_comch_place &) = delete;
	scoped_comch_place &operator=(const scoped_comch_place &) = delete;

private:
	std::optional<std::string> m_earlier;
};

// The user's default place in use while the object lives (KOVA_COMCH_DIR unset). Its directory is
// removed afterwards when the object found none, once the servers that met there have taken their
// files away (within 10 s). Cases that hold one run alone in CTest (the "comch_default_place" lock),
// so none removes it under another's feet.
class default_comch_place {
public:
	default_comch_place() : m_unset{nullptr}, m_path{comch_place()}
	{
		struct stat found {};
		m_found = ::lstat(m_path.c_str(), &found) == 0;
	}
	~default_comch_place()
	{
		if (m_found)
			return;
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
		while (::rmdir(m_path.c_str()) != 0 && errno == ENOTEMPTY && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds{10});
	}
	default_comch_place(const default_comch_place &) = delete;
	default_comch_place &operator=(const default_comch_place &) = delete;

	[[nodiscard]] const std::string &path() const { return m_path; }

private:
	scoped_comch_place m_unset;
	std::string m_path;
	bool m_found = false;
};

// The program's own place, made before its first test and removed after its last.
class private_comch_place : public ::testing::Environment {
public:
	void SetUp() override
	{
		m_dir.emplace("kova_comch_place_");
		m_chosen.emplace(m_dir->path().string());
	}
	void TearDown() override
	{
		m_chosen.reset();
		m_dir.reset();
	}

private:
	std::optional<temporary_directory> m_dir;
	std::optional<scoped_comch_place> m_chosen;
};

} // namespace kova::test
