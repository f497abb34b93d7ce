/*
 * Runs a private sshd on the loopback address for tests and points the ssh client at it. start()
 * checks for root and the three programs, makes a temporary directory, generates the keys,
 * launches sshd on a free port and then bind-mounts a test client configuration inside a private
 * mount namespace. Each step returns an empty string on success or a reason, and start() stops at
 * the first reason. stop() undoes whatever state exists and is also run by the destructor.
 * ssh_peer_suite shares one peer across a suite and turns a start reason into a skip, or into a
 * failure when CI is "true".
 */
#include "support/peer/ssh_peer.hpp"

#include "companion/remote_control.hpp"
#include "support/unused_port.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kova::test {
namespace {

using bench::utility::make_process;
using bench::utility::run_to_completion;

constexpr const char *sshd_program = "/usr/sbin/sshd";
constexpr const char *keygen_program = "/usr/bin/ssh-keygen";
constexpr const char *system_ssh_config = "/etc/ssh/ssh_config";

// An unreadable file yields an empty string, since streaming a failed buffer inserts nothing.
std::string read_file(const std::filesystem::path &path)
{
	std::ifstream file{path};
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// Replaces the file's contents; an open or write failure is not reported.
void write_file(const std::filesystem::path &path, const std::string &text)
{
	std::ofstream file{path};
	file << text;
}

} // namespace

namespace {

bool accepts_connections(uint16_t port)
{
	int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	bool const connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
	::close(fd);
	return connected;
}

// Drains standard error line by line until get_line_stderr yields no value, ending each line with
// a newline.
std::string all_stderr(bench::utility::shell_process &process)
{
	std::string text;
	for (auto line = process.get_line_stderr(); line.has_value(); line = process.get_line_stderr())
		text += *line + "\n";
	return text;
}

} // namespace

ssh_peer::~ssh_peer()
{
	stop();
}

// The order matters: the keys must exist before the sshd configuration names them, and
// known_hosts, written once sshd answers, must exist before the client configuration points at it.
std::string ssh_peer::start()
{
	if (::geteuid() != 0)
		return "the ssh tests run as root (sshd must switch users)";
	for (const char *program : {sshd_program, keygen_program, bench::companion::remote_control::ssh_program}) {
		if (::access(program, X_OK) != 0)
			return std::string{program} + " is not installed";
	}

	// mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's name.
	char pattern[] = "/tmp/kova_ssh_peer_XXXXXX";
	if (::mkdtemp(pattern) == nullptr)
		return "cannot create a temporary directory";
	// Set before any later step, so stop() removes the directory even when a later step fails.
	m_directory = pattern;

	if (auto error = generate_keys(); !error.empty())
		return error;
	if (auto error = run_sshd(); !error.empty())
		return error;
	return isolate_ssh_client();
}

// Each part checks and clears its own state, so a second call (an explicit stop, then the
// destructor) does nothing. Unmount errors are ignored.
void ssh_peer::stop()
{
	// Within this process's own mount namespace: the system's files show again, for a later start.
	for (auto const &path : m_bound)
		::umount2(path.c_str(), MNT_DETACH);
	m_bound.clear();
	if (m_sshd) {
		m_sshd->abort(); // SIGTERM to the pid of the sshd started here
		m_sshd.reset();
	}
	if (!m_directory.empty()) {
		std::error_code ignored;
		std::filesystem::remove_all(m_directory, ignored);
		m_directory.clear();
	}
}

// Keys with an empty passphrase (-N "") need no prompt, which BatchMode requires. -f writes the
// private key at name and the public key at name.pub.
std::string ssh_peer::generate_keys()
{
	for (const char *name : {"host_key", "client_key"}) {
		auto keygen = make_process(keygen_program,
					   {"-q", "-t", "ed25519", "-N", "", "-C", "kova-test", "-f", (m_directory / name).string()});
		if (!run_to_completion(*keygen) || keygen->execution_failed())
			return "ssh-keygen failed: " + all_stderr(*keygen);
	}
	// authorized_keys is just the generated client public key, so sshd accepts that key alone.
	std::filesystem::copy_file(m_directory / "client_key.pub", m_directory / "authorized_keys");
	return {};
}

std::string ssh_peer::run_sshd()
{
	// sshd insists on its privilege separation directory.
	::mkdir("/run/sshd", 0755);

	// The test logs in as the user running it, and AllowUsers admits only that name.
	const passwd *user = ::getpwuid(::geteuid());
	if (user == nullptr)
		return "cannot find the current user";

	// Up to five attempts. unused_port can return a port that something else binds before sshd
	// does, so each attempt picks a new port and rewrites the configuration.
	for (int attempt = 0; attempt < 5; ++attempt) {
		try {
			m_port = unused_port();
		} catch (const std::runtime_error &) {
			return "cannot find a free port";
		}
		auto const config = m_directory / "sshd_config";
		// StrictModes no stops sshd rejecting key files for their ownership or modes. PidFile none
		// keeps sshd from writing outside the directory.
		write_file(config, "Port " + std::to_string(m_port) +
					   "\n"
					   "ListenAddress 127.0.0.1\n"
					   "HostKey " +
					   (m_directory / "host_key").string() +
					   "\n"
					   "AuthorizedKeysFile " +
					   (m_directory / "authorized_keys").string() +
					   "\n"
					   "AllowUsers " +
					   user->pw_name +
					   "\n"
					   "StrictModes no\n"
					   "PubkeyAuthentication yes\n"
					   "PasswordAuthentication no\n"
					   "KbdInteractiveAuthentication no\n"
					   "PermitRootLogin prohibit-password\n"
					   "UsePAM no\n"
					   "UseDNS no\n"
					   "PrintMotd no\n"
					   "PidFile none\n"
					   "LogLevel ERROR\n");
		// -D keeps sshd in the foreground, so the tracked process is sshd itself. -e sends its log
		// to standard error, where all_stderr reads it.
		m_sshd = make_process(sshd_program, {"-D", "-e", "-f", config.string()});
		if (!m_sshd->launch())
			return "cannot start sshd";

		// sshd listens within milliseconds; the limit only ends a wait that would never end.
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
		while (std::chrono::steady_clock::now() < deadline) {
			if (accepts_connections(m_port)) {
				m_destination = std::string{user->pw_name} + "@127.0.0.1";
				write_file(m_directory / "known_hosts",
					   "[127.0.0.1]:" + std::to_string(m_port) + " " + read_file(m_directory / "host_key.pub"));
				return {};
			}
			// A non-blocking join that succeeds means sshd has already exited, so waiting longer
			// is pointless.
			if (m_sshd->join(bench::utility::shell_process::join_mode::non_blocking))
				break; // ended: most likely the port was taken in between
			std::this_thread::sleep_for(std::chrono::milliseconds{20});
		}
		// Gathers sshd's already written output without waiting, so the log below has something to
		// read.
		m_sshd->collect_output(std::chrono::milliseconds{0});
		std::string const log = all_stderr(*m_sshd);
		m_sshd.reset();
		// Only the last attempt's log is reported.
		if (attempt == 4)
			return "sshd did not start: " + log;
	}
	return "sshd did not start";
}

// IdentitiesOnly limits the client to the generated key, and GlobalKnownHostsFile /dev/null leaves
// only the test's known_hosts.
std::string ssh_peer::isolate_ssh_client()
{
	auto const client_config = m_directory / "ssh_config";
	write_file(client_config, "Host *\n"
				  "  IdentityFile " +
					  (m_directory / "client_key").string() +
					  "\n"
					  "  IdentitiesOnly yes\n"
					  "  UserKnownHostsFile " +
					  (m_directory / "known_hosts").string() +
					  "\n"
					  "  GlobalKnownHostsFile /dev/null\n"
					  "  StrictHostKeyChecking yes\n"
					  "  BatchMode yes\n"
					  "  LogLevel ERROR\n");
	auto const empty_config = m_directory / "empty_user_config";
	// The mode 0600 keeps ssh from refusing this file, bound over the user's config, for loose
	// permissions.
	write_file(empty_config, "");
	::chmod(empty_config.c_str(), 0600);

	// Mounts made from here on are seen by this process and its children only.
	if (::unshare(CLONE_NEWNS) != 0)
		return std::string{"unshare(CLONE_NEWNS) failed: "} + std::strerror(errno);
	// Recursively private, so the bind mounts below do not propagate back to the namespace this
	// process came from.
	if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string{"cannot make the mounts private: "} + std::strerror(errno);
	// A bind mount needs an existing target.
	if (::access(system_ssh_config, F_OK) != 0)
		return std::string{system_ssh_config} + " is missing";
	if (::mount(client_config.c_str(), system_ssh_config, nullptr, MS_BIND, nullptr) != 0)
		return std::string{"cannot bind the test ssh configuration: "} + std::strerror(errno);
	// Recorded so stop() detaches it.
	m_bound.push_back(system_ssh_config);
	// The user's own configuration would take precedence: hide it (in this
	// namespace only) when there is one.
	const passwd *user = ::getpwuid(::geteuid());
	if (user != nullptr) {
		auto const user_config = std::filesystem::path{user->pw_dir} / ".ssh" / "config";
		if (std::filesystem::exists(user_config)) {
			if (::mount(empty_config.c_str(), user_config.c_str(), nullptr, MS_BIND, nullptr) != 0)
				return std::string{"cannot hide the user's ssh configuration: "} + std::strerror(errno);
			m_bound.push_back(user_config.string());
		}
	}
	return {};
}

void ssh_peer_suite::SetUpTestSuite()
{
	// Allocated even when start fails, so TearDownTestSuite's delete still runs stop() over
	// whatever start set up.
	s_peer = new ssh_peer;
	s_skip_reason = s_peer->start();
}

void ssh_peer_suite::TearDownTestSuite()
{
	delete s_peer;
	s_peer = nullptr;
}

void ssh_peer_suite::SetUp()
{
	// An empty reason means the peer is running.
	if (s_skip_reason.empty())
		return;
	const char *ci = std::getenv("CI");
	if (ci != nullptr && std::string{ci} == "true")
		FAIL() << "no ssh peer under CI: " << s_skip_reason;
	GTEST_SKIP() << s_skip_reason;
}

} // namespace kova::test
