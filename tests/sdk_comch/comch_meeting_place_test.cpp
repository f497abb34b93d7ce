// Where the comch stand-in's clients meet: a directory of their own user's, refused with its reason
// when planted, open to others, relative or too long, and left without the files of a server once
// that server has ended or was killed.
#include "comch_side.hpp"
#include "support/comch_place.hpp"
#include "support/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova::comch_test::side;
using kova::comch_test::unique_name;

using meeting_place_override = kova::test::scoped_comch_place;

// The program's tests meet in a place of their own, except where they test the default one.
[[maybe_unused]] ::testing::Environment *const own_place =
	::testing::AddGlobalTestEnvironment(new kova::test::private_comch_place);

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
	kova::test::default_comch_place const place;
	std::string const dir = place.path();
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

// The place is named in the words a refusal uses: its path and where the path came from.
TEST(comch_meeting_place, is_named_as_a_refusal_names_it)
{
	std::string const fallback = "comch meeting place \"/tmp/kova_comch-" + std::to_string(::geteuid()) +
				     "\" (the default; KOVA_COMCH_DIR chooses another)";
	struct named_case {
		const char *chosen; // null: the variable is not set
		std::string named;
		bool refused;
	};
	for (auto const &c : {named_case{nullptr, fallback, false}, named_case{"", fallback, false},
			      named_case{"/tmp/kova_comch_named", "comch meeting place \"/tmp/kova_comch_named\" (KOVA_COMCH_DIR)",
					 false},
			      named_case{"kova_comch_named", "comch meeting place \"kova_comch_named\" (KOVA_COMCH_DIR)", true}}) {
		SCOPED_TRACE(c.chosen != nullptr ? std::string{"\""} + c.chosen + "\"" : "not set");
		kova::test::scoped_comch_place const chosen{c.chosen};
		EXPECT_EQ(std::string{priv_kova_comch_meeting_place()}, c.named);
		if (c.refused) {
			side s{unique_name("named")};
			EXPECT_EQ(s.start(), KOVA_ERROR_IO_FAILED);
			EXPECT_EQ(std::string{priv_kova_last_error_reason()}.rfind(c.named + " refused: ", 0), 0u)
				<< priv_kova_last_error_reason();
		}
	}
}

// A place that is missing is made private; one of the user's own is used; a planted, open, relative
// or too long one is refused before anything is created through it, and the reason names the place,
// the variable it came from and what is wrong with it.
TEST(comch_meeting_place, a_planted_open_relative_or_long_place_is_refused_with_its_reason)
{
	struct place_case {
		const char *what;
		// Makes the place under the scratch directory and returns it; "" when the test cannot (another
		// owner needs root).
		std::function<std::string(const std::string &scratch)> plant;
		const char *reason; // nullptr: accepted
	};
	auto const make_dir = [](const std::string &path, mode_t mode) {
		return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 ? path : std::string{};
	};
	// The socket path holds 107 bytes: a place of 100 leaves no room for "/<name>".
	auto const long_place = [](const std::string &s, std::size_t length) {
		return s + "/" + std::string(length - s.size() - 1, 'p');
	};
	std::vector<place_case> const cases{
		{"missing", [](const std::string &s) { return s + "/place"; }, nullptr},
		{"a private directory of the user's", [&](const std::string &s) { return make_dir(s + "/place", 0700); },
		 nullptr},
		{"a link to a private directory",
		 [&](const std::string &s) {
			 bool const made = !make_dir(s + "/target", 0700).empty() &&
					   ::symlink((s + "/target").c_str(), (s + "/place").c_str()) == 0;
			 return made ? s + "/place" : std::string{};
		 },
		 "refused: a symbolic link"},
		{"writable by everyone", [&](const std::string &s) { return make_dir(s + "/place", 0777); },
		 "refused: open to others (mode 0777"},
		{"sticky and writable by everyone", [&](const std::string &s) { return make_dir(s + "/place", 01777); },
		 "refused: open to others (mode 1777"},
		{"readable by the group", [&](const std::string &s) { return make_dir(s + "/place", 0750); },
		 "refused: open to others (mode 0750"},
		{"owned by another user",
		 [&](const std::string &s) {
			 std::string const place = make_dir(s + "/place", 0700);
			 return !place.empty() && ::chown(place.c_str(), 65534, 65534) == 0 ? place : std::string{};
		 },
		 "refused: owned by another user (uid 65534"},
		{"a file",
		 [](const std::string &s) {
			 int const fd = ::open((s + "/place").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
			 return fd >= 0 && ::close(fd) == 0 ? s + "/place" : std::string{};
		 },
		 "refused: not a directory"},
		{"relative", [](const std::string &s) { return "kova_comch_relative_" + s.substr(s.rfind('/') + 1); },
		 "refused: a relative path; the two sides of an ssh link would each resolve it from their own working "
		 "directory"},
		{"too long for any socket path", [&](const std::string &s) { return long_place(s, 120); },
		 "refused: 120 bytes, too long for a socket path (at most 107 bytes with the server name)"},
		{"too long for the server name's socket path", [&](const std::string &s) { return long_place(s, 100); },
		 "refused: too long for a socket path: with the server name"},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.what);
		kova::test::temporary_directory const scratch{"kova_comch_place_"};
		std::string const place = c.plant(scratch.path().string());
		if (place.empty()) {
			ASSERT_NE(::geteuid(), 0u) << "could not plant the place";
			continue; // another owner needs root
		}
		std::vector<std::string> const planted = entries(scratch.path().string());
		meeting_place_override const chosen{place};
		std::string const name = unique_name("planted");
		{
			side s{name};
			kova_error const started = s.start();
			std::string const reason = priv_kova_last_error_reason();
			if (c.reason != nullptr) {
				EXPECT_EQ(started, KOVA_ERROR_IO_FAILED);
				EXPECT_EQ(s.state(), KOVA_CTX_STATE_IDLE);
				std::string const named = "comch meeting place \"" + place + "\" (KOVA_COMCH_DIR) refused: ";
				EXPECT_EQ(reason.rfind(named, 0), 0u) << reason;
				EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
				// Nothing was made through the link, in the working directory or in the scratch one.
				EXPECT_TRUE(entries(scratch.path().string() + "/target").empty());
				if (place[0] != '/' && exists(place)) {
					ADD_FAILURE() << "made in the working directory";
					std::error_code ignored;
					std::filesystem::remove_all(place, ignored);
				}
				EXPECT_EQ(entries(scratch.path().string()), planted);
				continue;
			}
			EXPECT_EQ(started, KOVA_ERROR_IN_PROGRESS);
			EXPECT_EQ(reason, "");
			struct stat made {};
			ASSERT_EQ(::lstat(place.c_str(), &made), 0);
			EXPECT_TRUE(S_ISDIR(made.st_mode));
			EXPECT_EQ(made.st_mode & 0777, 0700u);
		}
		EXPECT_TRUE(eventually([&] { return entries(place).empty(); }));
	}
}

// A process that holds a server name as its server does (the lock file locked, the socket bound
// and listening) until it is killed.
class name_holder {
public:
	name_holder(const std::string &place, const std::string &name)
	{
		std::string const lock_path = place + "/" + name + ".lock";
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s", place.c_str(), name.c_str());
		int ready[2];
		if (::pipe2(ready, O_CLOEXEC) != 0)
			return;
		m_pid = ::fork();
		if (m_pid == 0) {
			int const lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
			int const listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
			if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || listening < 0 ||
			    ::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
			    ::listen(listening, 4) != 0 || ::write(ready[1], "R", 1) != 1)
				::_exit(1);
			for (;;)
				::pause();
		}
		::close(ready[1]);
		pollfd p{ready[0], POLLIN, 0};
		char byte = 0;
		// The child takes a lock and binds a socket: milliseconds.
		m_ready = m_pid > 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte == 'R';
		::close(ready[0]);
	}
	~name_holder() { kill(); }
	name_holder(const name_holder &) = delete;
	name_holder &operator=(const name_holder &) = delete;

	[[nodiscard]] bool ready() const { return m_ready; }
	// SIGKILL: the socket and lock file stay.
	void kill()
	{
		if (m_pid <= 0)
			return;
		::kill(m_pid, SIGKILL);
		while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
		}
		m_pid = -1;
	}

private:
	pid_t m_pid = -1;
	bool m_ready = false;
};

// A server killed with SIGKILL leaves its socket and lock file; the next server that starts, of any
// name, removes them, and keeps those of a server that lives (its lock is held).
TEST(comch_meeting_place, a_starting_server_removes_what_killed_servers_left_and_keeps_the_living)
{
	kova::test::temporary_directory const scratch{"kova_comch_place_"};
	std::string const place = scratch.path().string() + "/place";
	ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
	meeting_place_override const chosen{place};
	std::string const killed_name = unique_name("killed");
	std::string const living_name = unique_name("living");
	name_holder killed{place, killed_name};
	name_holder living{place, living_name};
	ASSERT_TRUE(killed.ready());
	ASSERT_TRUE(living.ready());
	killed.kill();
	for (const std::string &name : {killed_name, living_name}) {
		struct stat found {};
		ASSERT_EQ(::lstat((place + "/" + name).c_str(), &found), 0) << name;
		ASSERT_TRUE(S_ISSOCK(found.st_mode)) << name;
		ASSERT_TRUE(exists(place + "/" + name + ".lock")) << name;
	}
	{
		side s{unique_name("next")};
		ASSERT_EQ(s.start(), KOVA_ERROR_IN_PROGRESS);
		EXPECT_FALSE(exists(place + "/" + killed_name));
		EXPECT_FALSE(exists(place + "/" + killed_name + ".lock"));
		EXPECT_TRUE(exists(place + "/" + living_name));
		EXPECT_TRUE(exists(place + "/" + living_name + ".lock"));
	}
	living.kill();
}

// The lock file is opened without following a link planted in its place.
TEST(comch_meeting_place, a_link_in_place_of_the_lock_file_is_not_followed)
{
	kova::test::temporary_directory const scratch{"kova_comch_place_"};
	std::string const place = scratch.path().string() + "/place";
	ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
	std::string const name = unique_name("link");
	std::string const victim = scratch.path().string() + "/victim";
	ASSERT_EQ(::symlink(victim.c_str(), (place + "/" + name + ".lock").c_str()), 0);
	meeting_place_override const chosen{place};
	side s{name};
	EXPECT_EQ(s.start(), KOVA_ERROR_IO_FAILED);
	EXPECT_FALSE(exists(victim));
}

} // namespace
