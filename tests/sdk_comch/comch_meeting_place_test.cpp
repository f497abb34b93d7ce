// Where the comch stand-in's clients meet: a directory of their own user's, refused when planted or
// open to others, and left without the files of a server once that server has ended.
#include "comch_side.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova::comch_test::side;
using kova::comch_test::unique_name;

constexpr const char *place_variable = "KOVA_COMCH_DIR";

// A private scratch directory, removed with what it holds.
class scratch_dir {
public:
	scratch_dir()
	{
		char pattern[] = "/tmp/kova_comch_place_XXXXXX";
		if (::mkdtemp(pattern) != nullptr)
			m_path = pattern;
	}
	~scratch_dir()
	{
		std::error_code ignored;
		if (!m_path.empty())
			std::filesystem::remove_all(m_path, ignored);
	}
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;

	[[nodiscard]] const std::string &path() const { return m_path; }

private:
	std::string m_path;
};

// Points the library at another meeting place for the test's lifetime.
class meeting_place_override {
public:
	explicit meeting_place_override(const std::string &dir) { ::setenv(place_variable, dir.c_str(), 1); }
	~meeting_place_override() { ::unsetenv(place_variable); }
	meeting_place_override(const meeting_place_override &) = delete;
	meeting_place_override &operator=(const meeting_place_override &) = delete;
};

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (dirent *e = ::readdir(d)) {
			std::string const name = e->d_name;
			if (name != "." && name != "..")
				names.push_back(name);
		}
		::closedir(d);
	}
	return names;
}

bool exists(const std::string &path)
{
	struct stat found {};
	return ::lstat(path.c_str(), &found) == 0;
}

bool eventually(const std::function<bool()> &condition)
{
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds{10});
	}
	return true;
}

// The default place belongs to the user alone, its socket too, and a server that ends takes its
// socket and lock file with it.
TEST(comch_meeting_place, is_private_and_a_server_that_ends_leaves_no_file)
{
	::unsetenv(place_variable);
	std::string const dir = "/tmp/kova_comch-" + std::to_string(::geteuid());
	std::string const name = unique_name("place");
	{
		side a{name};
		side b{name};
		ASSERT_EQ(a.start(), KOVA_ERROR_IN_PROGRESS);
		ASSERT_EQ(b.start(), KOVA_ERROR_IN_PROGRESS);
		ASSERT_TRUE(a.run());
		ASSERT_TRUE(b.run());

		struct stat place {};
		ASSERT_EQ(::lstat(dir.c_str(), &place), 0);
		EXPECT_TRUE(S_ISDIR(place.st_mode));
		EXPECT_EQ(place.st_uid, ::geteuid());
		EXPECT_EQ(place.st_mode & 0777, 0700u);
		struct stat socket {};
		ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &socket), 0);
		EXPECT_TRUE(S_ISSOCK(socket.st_mode));
		EXPECT_EQ(socket.st_mode & 077, 0u);
		EXPECT_TRUE(exists(dir + "/" + name + ".lock"));
	}
	EXPECT_TRUE(eventually([&] { return !exists(dir + "/" + name) && !exists(dir + "/" + name + ".lock"); }))
		<< "left behind: socket " << exists(dir + "/" + name) << ", lock file " << exists(dir + "/" + name + ".lock");
}

// A place that is missing is made private; one of the user's own is used; a planted or open one is
// refused before anything is created through it.
TEST(comch_meeting_place, a_planted_or_open_place_is_refused)
{
	struct place_case {
		const char *what;
		// Makes <scratch>/place; returns false when the test cannot (another owner needs root).
		std::function<bool(const std::string &scratch)> plant;
		bool accepted;
	};
	auto const make_dir = [](const std::string &path, mode_t mode) {
		return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0;
	};
	std::vector<place_case> const cases{
		{"missing", [](const std::string &) { return true; }, true},
		{"a private directory of the user's", [&](const std::string &s) { return make_dir(s + "/place", 0700); },
		 true},
		{"a link to a private directory",
		 [&](const std::string &s) {
			 return make_dir(s + "/target", 0700) && ::symlink((s + "/target").c_str(), (s + "/place").c_str()) == 0;
		 },
		 false},
		{"writable by everyone", [&](const std::string &s) { return make_dir(s + "/place", 0777); }, false},
		{"sticky and writable by everyone", [&](const std::string &s) { return make_dir(s + "/place", 01777); },
		 false},
		{"readable by the group", [&](const std::string &s) { return make_dir(s + "/place", 0750); }, false},
		{"owned by another user",
		 [&](const std::string &s) {
			 return make_dir(s + "/place", 0700) && ::chown((s + "/place").c_str(), 65534, 65534) == 0;
		 },
		 false},
		{"a file",
		 [](const std::string &s) {
			 int const fd = ::open((s + "/place").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
			 return fd >= 0 && ::close(fd) == 0;
		 },
		 false},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.what);
		scratch_dir scratch;
		ASSERT_FALSE(scratch.path().empty());
		if (!c.plant(scratch.path())) {
			ASSERT_NE(::geteuid(), 0u) << "could not plant the place";
			continue; // another owner needs root
		}
		std::string const place = scratch.path() + "/place";
		meeting_place_override const chosen{place};
		std::string const name = unique_name("planted");
		{
			side s{name};
			kova_error const started = s.start();
			if (!c.accepted) {
				EXPECT_EQ(started, KOVA_ERROR_IO_FAILED);
				EXPECT_EQ(s.state(), KOVA_CTX_STATE_IDLE);
				// Nothing was made through the link.
				EXPECT_TRUE(entries(scratch.path() + "/target").empty());
				continue;
			}
			EXPECT_EQ(started, KOVA_ERROR_IN_PROGRESS);
			struct stat made {};
			ASSERT_EQ(::lstat(place.c_str(), &made), 0);
			EXPECT_TRUE(S_ISDIR(made.st_mode));
			EXPECT_EQ(made.st_mode & 0777, 0700u);
		}
		EXPECT_TRUE(eventually([&] { return entries(place).empty(); }));
	}
}

// The lock file is opened without following a link planted in its place.
TEST(comch_meeting_place, a_link_in_place_of_the_lock_file_is_not_followed)
{
	scratch_dir scratch;
	ASSERT_FALSE(scratch.path().empty());
	std::string const place = scratch.path() + "/place";
	ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
	std::string const name = unique_name("link");
	std::string const victim = scratch.path() + "/victim";
	ASSERT_EQ(::symlink(victim.c_str(), (place + "/" + name + ".lock").c_str()), 0);
	meeting_place_override const chosen{place};
	side s{name};
	EXPECT_EQ(s.start(), KOVA_ERROR_IO_FAILED);
	EXPECT_FALSE(exists(victim));
}

} // namespace
