/*
 * Takes the companion from its command line to an exit status. run_companion prints the version
 * banner, installs the SIGINT handler, parses and checks the configuration, sets up SDK logging
 * and calls the flow API singleton before running the chosen method. A bad configuration or
 * logging set-up returns 1 at once. Exceptions from any step are caught, printed to stderr and
 * recorded in error_seen, which then decides the status. Only the main method with a TCP server
 * comms type waits for the benchmark and hands the link to service_loop.
 */
#include "companion/companion_program.hpp"

#include "companion/api/tcp_connect.hpp"
#include "companion/configuration.hpp"
#include "companion/exception_printer.hpp"
#include "companion/impl/configuration_parser.hpp"
#include "companion/probes.hpp"
#include "companion/process_flags.hpp"
#include "companion/runtime_state.hpp"
#include "dl/kova_flow_api.hpp"
#include "kova_exception.hpp"

#include <kova/error.h>
#include <kova/log.h>
#include <kova/version.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

namespace kova::bench::companion {
namespace {

constexpr uint32_t sdk_log_level = 40;

// Both the C++ streams and the C stdio streams are flushed, because the program writes through
// printf and through cout alike.
void flush_all()
{
	std::cout.flush();
	std::fflush(stdout);
	std::cerr.flush();
	std::fflush(stderr);
}

// False when the logging could not be set up (reported already).
bool set_up_sdk_logging()
{
	kova_log_backend *backend = nullptr;
	// The || short-circuits, so when the standard backend cannot be created, the stdout backend is
	// never attempted.
	if (kova_log_backend_create_standard() != KOVA_SUCCESS ||
	    kova_log_backend_create_with_file_sdk(stdout, &backend) != KOVA_SUCCESS) {
		std::fputs("Unable to create FE logger\n", stderr);
		return false;
	}
	if (kova_log_backend_set_sdk_level(backend, sdk_log_level) != KOVA_SUCCESS) {
		std::fputs("Unable to change verbosity level of FE logger\n", stderr);
		return false;
	}
	return true;
}

void run_main_method(const configuration &config, utility::span<const worker::worker_type> types,
		     const companion_timing &timing)
{
	std::cout << config << "\n";
	std::cout.flush();
	runtime_state state;
	state.open_device_and_representor(*config.device_pci_address, config.device_representor_pci_address);
	if (config.gpu_pci_address.has_value())
		state.open_gpu_device(*config.gpu_pci_address);
	// The devices are opened for every comms type, but only a TCP server goes on to accept a
	// benchmark.
	if (*config.comms_type != comms_type::tcp_server)
		return;
	std::printf("Running as TCP server\n");
	std::fflush(stdout);
	// A frame with job data may take what a request of remote memory may take.
	uint64_t const max_request_size =
		timing.max_request_bytes != 0 ? timing.max_request_bytes : runtime_state::max_request_bytes();
	// stop_requested lets SIGINT end the accept or hello wait. A null link means no benchmark got
	// through, and the devices are then closed with the state.
	auto link = api::connect_via_tcp_as_server(
		*config.tcp_port, api::server_wait{timing.accept, timing.hello, &stop_requested}, max_request_size);
	if (link == nullptr) {
		std::printf("Stopped before the benchmark connected\n");
		return;
	}
	service_loop(*link, state, types, timing.loop);
	// The connection goes first (saying bye when still open), then the state with the pool.
	link.reset();
}

void run_method(const configuration &config, utility::span<const worker::worker_type> types,
		const companion_timing &timing)
{
	switch (config.method) {
	case companion_method::identify_dpu_device_address_matching_representor:
		// This method uses only the first candidate, while the next one takes the whole list.
		identify_dpu_device_address_matching_representor(config.candidates.front());
		break;
	case companion_method::select_representor_address_visible_to_host:
		select_representor_address_visible_to_host(config.candidates);
		break;
	case companion_method::main:
		run_main_method(config, types, timing);
		break;
	}
}

} // namespace

void signal_handler(int /*signal_number*/)
{
	// No I/O is done here; the loops that poll stop_requested end on their own.
	stop_requested.store(true);
}

void register_signal_handlers()
{
	struct sigaction action {};
	action.sa_handler = signal_handler;
	sigemptyset(&action.sa_mask);
	// An sa_flags of 0 leaves out SA_RESTART, so a blocking call that SIGINT interrupts returns
	// EINTR instead of resuming.
	action.sa_flags = 0;
	if (::sigaction(SIGINT, &action, nullptr) != 0)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
			   std::string{"failed to set SIGINT signal handler: "} + std::strerror(errno));
}

int run_companion(int argc, char **argv, utility::span<const worker::worker_type> types,
		  const companion_timing &timing)
{
	std::printf("kova_bench_companion : %s\n", KOVA_VERSION_STRING);
	try {
		register_signal_handlers();
		configuration const config = make_companion_configuration_from_cli_args(argc, argv);
		if (!is_valid_configuration(config)) {
			std::printf(" Invalid configuration\n");
			flush_all();
			return 1;
		}
		if (!set_up_sdk_logging()) {
			flush_all();
			return 1;
		}
		// Called only for its effect; any exception it throws lands in the catch blocks below.
		static_cast<void>(dl::kova_flow_api::singleton());
		run_method(config, types, timing);
	} catch (const kova::exception &e) {
		std::cout.flush();
		std::cerr << e;
		error_seen = true;
	} catch (const std::bad_alloc &) {
		std::cout.flush();
		std::cerr << "Caught std::bad_alloc: out of memory\n";
		error_seen = true;
	} catch (const std::exception &e) {
		std::cout.flush();
		std::cerr << "Caught std::exception: " << e.what() << "\n";
		error_seen = true;
	} catch (...) {
		std::cout.flush();
		std::cerr << "Caught an unknown exception\n";
		error_seen = true;
	}
	flush_all();
	// The request loop can set error_seen without any exception escaping, so the flag, not the
	// catch path, decides the status.
	return error_seen ? 1 : 0;
}

} // namespace kova::bench::companion
