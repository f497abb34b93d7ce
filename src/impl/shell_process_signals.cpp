#include "impl/shell_process.hpp"

#include "impl/shell_process_own_groups.hpp"
#include "kova_exception.hpp"

#include <kova/error.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace kova::bench::utility {
namespace {

// Runs on whichever thread takes the signal; the launching thread holds it while a slot is open.
void end_groups_then_the_program(int signal_number)
{
	int const saved_errno = errno;
	impl::running_own_groups().end_all();
	struct sigaction fallback {};
	fallback.sa_handler = SIG_DFL;
	::sigemptyset(&fallback.sa_mask);
	::sigaction(signal_number, &fallback, nullptr);
	// Taken once the handler returns, as the default action ends the program.
	::raise(signal_number);
	errno = saved_errno;
}

const char *signal_name(int signal_number)
{
	switch (signal_number) {
	case SIGINT:
		return "SIGINT";
	case SIGTERM:
		return "SIGTERM";
	case SIGHUP:
		return "SIGHUP";
	default:
		return "a";
	}
}

} // namespace

void end_own_group_children_on_termination_signals()
{
	struct sigaction action {};
	action.sa_handler = end_groups_then_the_program;
	::sigemptyset(&action.sa_mask);
	for (int const signal_number : impl::termination_signals)
		::sigaddset(&action.sa_mask, signal_number);
	action.sa_flags = SA_RESTART;

	for (int const signal_number : impl::termination_signals) {
		struct sigaction current {};
		if (::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
		    current.sa_handler == SIG_IGN)
			continue;
		if (::sigaction(signal_number, &action, nullptr) != 0)
			KOVA_THROW(KOVA_ERROR_INVALID_VALUE, std::string{"failed to set "} + signal_name(signal_number) +
								     " signal handler: " + std::strerror(errno));
	}
}

} // namespace kova::bench::utility
