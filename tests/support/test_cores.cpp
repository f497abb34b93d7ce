#include "support/test_cores.hpp"

#include <sched.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace kova::test {

namespace {

char const *environment(const std::string &name)
{
	return std::getenv(name.c_str());
}

// The cores ctest gave the case: one resource group of type "cores" each ("id:<cpu>,slots:1").
// Empty when ctest gave it none; `under_ctest` tells whether ctest allocated resources at all.
std::vector<uint16_t> cores_given_by_ctest(bool &under_ctest)
{
	std::vector<uint16_t> cores;
	// A case that only waits (WAITING in tests/CMakeLists.txt) is given no resources at all, and
	// takes its cores as outside ctest: its threads sleep.
	char const *count_text = environment("CTEST_RESOURCE_GROUP_COUNT");
	int const groups = count_text != nullptr ? std::atoi(count_text) : 0;
	under_ctest = groups > 0;
	if (!under_ctest)
		return cores;
	for (int group = 0; group != groups; ++group) {
		std::string const prefix = "CTEST_RESOURCE_GROUP_" + std::to_string(group);
		char const *type = environment(prefix);
		if (type == nullptr || std::string_view{type} != "cores")
			continue;
		char const *given = environment(prefix + "_CORES");
		std::string_view const text = given != nullptr ? given : "";
		auto const id = text.find("id:");
		if (id == std::string_view::npos)
			throw std::runtime_error{prefix + "_CORES holds no id: \"" + std::string{text} + "\""};
		cores.push_back(static_cast<uint16_t>(std::atoi(std::string{text.substr(id + 3)}.c_str())));
	}
	return cores;
}

} // namespace

std::vector<uint16_t> allowed_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (::sched_getaffinity(0, sizeof(set), &set) != 0)
		throw std::runtime_error{"sched_getaffinity failed"};
	std::vector<uint16_t> cpus;
	for (int cpu = 0; cpu != CPU_SETSIZE; ++cpu) {
		if (CPU_ISSET(cpu, &set))
			cpus.push_back(static_cast<uint16_t>(cpu));
	}
	return cpus;
}

namespace {

// `count` cores, of which ctest gives at most `suite_share(suite)` for a suite of `suite` CPUs.
template <typename Share>
std::vector<uint16_t> cores_for(std::size_t count, Share suite_share)
{
	bool under_ctest = false;
	std::vector<uint16_t> pool = cores_given_by_ctest(under_ctest);
	if (under_ctest) {
		// kova_ctest says how many cores the suite has (KOVA_TEST_CORE_COUNT).
		char const *suite_text = environment("KOVA_TEST_CORE_COUNT");
		std::size_t const suite = suite_text != nullptr ? std::strtoul(suite_text, nullptr, 10) : count;
		std::size_t const share = suite_share(suite);
		std::size_t const expected = count < share ? count : share;
		if (pool.size() < expected)
			throw std::runtime_error{"the case pins " + std::to_string(count) + " core(s) but ctest gave it " +
						 std::to_string(pool.size()) +
						 ": raise its PINNED count, or leave it out of SHARING, in its tests/ CMakeLists"};
	} else {
		pool = allowed_cpus();
	}
	if (pool.empty())
		throw std::runtime_error{"no CPU to pin to"};
	std::vector<uint16_t> cores;
	for (std::size_t i = 0; i != count; ++i)
		cores.push_back(pool[i % pool.size()]);
	return cores;
}

} // namespace

std::vector<uint16_t> pinned_cores(std::size_t count)
{
	return cores_for(count, [](std::size_t suite) { return suite; });
}

std::vector<uint16_t> shared_pinned_cores(std::size_t count)
{
	return cores_for(count, [](std::size_t suite) { return suite / 2 > 0 ? suite / 2 : 1; });
}

std::string core_list(const std::vector<uint16_t> &cores)
{
	std::string text;
	for (uint16_t const core : cores) {
		if (!text.empty())
			text += ',';
		text += std::to_string(core);
	}
	return text;
}

} // namespace kova::test
