// Network namespaces for the tests that carry frames.
#include "support/test_netns.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kova::test {

bool run_quietly(const std::string &command)
{
	// std::system runs the command through the shell and returns a wait status, which is 0 only
	// when the command exits 0.
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool under_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::string{ci} == "true";
}

bool hugepages_free()
{
	std::ifstream pages{"/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages"};
	uint64_t count = 0;
	// A missing or unparsable file gives false, as does a count of zero.
	return static_cast<bool>(pages >> count) && count > 0;
}

void remove_namespaces_of_ended_processes(const std::string &prefix, const std::string &markers)
{
	std::error_code error;
	// A missing /run/netns sets error and yields an empty iteration, so nothing is removed.
	for (auto const &entry : std::filesystem::directory_iterator{"/run/netns", error}) {
		std::string const name = entry.path().filename().string();
		if (name.rfind(prefix, 0) != 0)
			continue;
		// For example, prefix "kt" and name "kth1234" give "h1234", and the marker 'h' is stripped
		// to leave "1234".
		std::string pid = name.substr(prefix.size());
		if (!pid.empty() && markers.find(pid.front()) != std::string::npos)
			pid.erase(0, 1);
		// At most nine digits, so stol's result fits pid_t.
		if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
			continue;
		// Only ESRCH proves the process gone. EPERM means it exists under another user, and its
		// namespaces are kept.
		if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH)
			run_quietly("ip netns del " + name);
	}
}

host_and_device::host_and_device(const std::string &prefix)
	: m_prefix{prefix}, m_host{prefix + "h" + std::to_string(::getpid())},
	  m_device{prefix + "d" + std::to_string(::getpid())}
{
	// Removes leftovers of ended processes, then this pid's own names, so the adds below do not
	// fail on names already taken.
	remove_namespaces_of_ended_processes(m_prefix);
	remove();
	std::string const peer = m_prefix + "peer";
	std::string const control_host = m_prefix + "c0";
	std::string const control_device = m_prefix + "c1";
	std::string const no_ipv6 = " sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 &&"
				    " echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'";
	// The && chain stops at the first failing command and leaves m_ready false. The device end is
	// made as <prefix>peer and renamed, so both ends are named kovap0.
	m_ready = run_quietly("ip netns add " + m_host) && run_quietly("ip netns add " + m_device) &&
		  run_quietly("ip netns exec " + m_host + no_ipv6) && run_quietly("ip netns exec " + m_device + no_ipv6) &&
		  run_quietly("ip -n " + m_host + " link add kovap0 type veth peer name " + peer + " netns " + m_device) &&
		  run_quietly("ip -n " + m_device + " link set " + peer + " name kovap0") &&
		  run_quietly("ip -n " + m_host + " link add " + control_host + " type veth peer name " + control_device +
			      " netns " + m_device) &&
		  run_quietly("ip -n " + m_host + " addr add 192.0.2.1/24 dev " + control_host) &&
		  run_quietly("ip -n " + m_device + " addr add 192.0.2.2/24 dev " + control_device);
	// m_ready short-circuits, so no further links are raised after a failure.
	for (auto const &link : {std::string{"kovap0"}, control_host, std::string{"lo"}})
		m_ready = m_ready && run_quietly("ip -n " + m_host + " link set " + link + " up");
	for (auto const &link : {std::string{"kovap0"}, control_device, std::string{"lo"}})
		m_ready = m_ready && run_quietly("ip -n " + m_device + " link set " + link + " up");
}

host_and_device::~host_and_device()
{
	remove();
}

void host_and_device::remove()
{
	// Failures are ignored, since either namespace may not exist.
	run_quietly("ip netns del " + m_host);
	run_quietly("ip netns del " + m_device);
}

} // namespace kova::test
