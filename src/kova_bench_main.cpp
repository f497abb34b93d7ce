// Entry point of kova_bench: logging, banner, configuration, validation, queries and the run.
#include "benchmark.hpp"
#include "configuration_printer.hpp"
#include "configuration_validation.hpp"
#include "data_provider/file_data_provider.hpp"
#include "data_provider/file_set_data_provider.hpp"
#include "data_provider/random_data_provider.hpp"
#include "dl/kova_tessel_api.hpp"
#include "impl/configuration_parser.hpp"
#include "impl/shell_process.hpp"
#include "kova_exception.hpp"
#include "runtime_state.hpp"
#include "step/factory.hpp"
#include "utility/configuration_utils.hpp"
#include "utility/string_utils.hpp"

#include <kova/error.h>
#include <kova/log.h>
#include <kova/version.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

// The program's own log source, registered before main.
int register_log_source()
{
	// id starts at -1 and the registration's return code is not checked, so the result is whatever
	// the call left in id, and -1 if it wrote nothing.
	int id = -1;
	kova_log_register_source("kova::bench", &id);
	return id;
}

// Initialising a namespace-scope constant with the call runs the registration during static
// initialisation, before main; the value itself is never read, hence maybe_unused.
[[maybe_unused]] int const kova_bench_log_source = register_log_source();

// Both the C++ streams and the C stdio streams are flushed, so output buffered on either layer is
// written before main returns or a failure report ends.
void flush_all()
{
	std::cout.flush();
	std::cerr.flush();
	std::fflush(stdout);
	std::fflush(stderr);
}

// The data provider of an exact, case-sensitive name.
std::unique_ptr<kova::bench::data_provider> input_source_factory(const std::string &name,
								 const kova::bench::data_provider::attributes &attributes)
{
	// Names are compared exactly, so "File" or an empty name falls through to the throw, which
	// quotes the name given.
	if (name == "file")
		return std::make_unique<kova::bench::file_data_provider>(attributes);
	if (name == "file-set")
		return std::make_unique<kova::bench::file_set_data_provider>(attributes);
	if (name == "random-data")
		return std::make_unique<kova::bench::random_data_provider>(attributes);
	KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to create input source of unknown type: \"" + name + "\"");
}

// 10 ms, resumed with the time that remains when a signal interrupts it.
void sleep_between_polls()
{
	// 10'000'000 ns is 10 ms. When a signal interrupts nanosleep (EINTR), the unslept time it
	// wrote to remaining becomes the next request, so the total stays near 10 ms; any other
	// failure ends the wait early.
	timespec request{0, 10'000'000};
	timespec remaining{};
	while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
		request = remaining;
}

// The report of a failure that ends the run, on standard error.
void print_failure(const std::exception_ptr &failure)
{
	try {
		// Rethrowing the stored exception lets the catch clauses choose the report by type:
		// kova::exception first, with code name, source location and both versions, then any
		// std::exception, then anything else.
		std::rethrow_exception(failure);
	} catch (const kova::exception &error) {
		// stdout is flushed before stderr is written, so progress lines already printed come
		// before the failure report when both share a terminal.
		std::cout.flush();
		std::cerr << "[main] Caught kova::exception. \n\tcode: \"" << kova_error_get_name(error.code())
			  << "\"\n\tmessage: \"" << error.what() << "\"\n \tsource location: \"" << error.file() << ":"
			  << error.function() << ":" << error.line() << "\"\n \tkova_cver: \"" << KOVA_VERSION_STRING
			  << "\"\n \tkova_rver: \"" << kova_version_runtime() << "\"\n";
	} catch (const std::exception &error) {
		std::cout.flush();
		std::cerr << "[main] An unexpected exception was caught: " << error.what() << "\n";
	} catch (...) {
		std::cout.flush();
		std::cerr << "[main] An unexpected exception was caught\n";
	}
	flush_all();
}

void print_sweep_properties()
{
	std::cout << "Supported query properties: [\n";
	// Command-line options come first, then step attribute properties under their fully qualified
	// names; only entries whose sweepable flag is nonzero are listed.
	for (auto const &option : kova::bench::impl::option_table) {
		if (option.sweepable != 0)
			std::cout << "\t" << option.long_name << "\n";
	}
	for (auto const *property : kova::bench::utility::step_attribute_properties) {
		if (property->sweepable != 0)
			std::cout << "\t" << kova::bench::utility::fully_qualified_name(*property) << "\n";
	}
	std::cout << "]\n";
}

void print_capabilities(const kova::bench::step::capabilities &record)
{
	std::cout << record.name << ":\n";
	std::cout << "\tCapable: " << kova::bench::utility::yorn(record.capable) << "\n";
	// Each level is shown only when the one before holds: an incapable step has no installed line,
	// an uninstalled one no library path, properties or tasks.
	if (!record.capable)
		return;
	std::cout << "\tInstalled: " << kova::bench::utility::yorn(record.installed) << "\n";
	if (!record.installed)
		return;
	std::cout << "\tLib path: " << record.library_path << "\n";
	if (!record.properties.empty()) {
		std::cout << "\tProperties:\n";
		for (auto const &[key, value] : record.properties)
			std::cout << "\t\t" << key << ": " << value << "\n";
	}
	std::cout << "\tTasks: \n";
	for (auto const &[task_name, task] : record.tasks) {
		std::cout << "\t\t" << task_name << ": \n";
		std::cout << "\t\t\tSupported: " << kova::bench::utility::yorn(task.supported) << "\n";
		// An unsupported task shows only its flag; a supported one adds its maximum buffer length,
		// and its properties when it has any.
		if (!task.supported)
			continue;
		std::cout << "\t\t\tMax buffer length: " << task.max_buffer_length << "\n";
		if (task.properties.empty())
			continue;
		std::cout << "\t\t\tProperties: \n";
		for (auto const &[key, value] : task.properties)
			std::cout << "\t\t\t\t" << key << ": " << value << "\n";
	}
}

void print_gpu_capabilities(const std::string &address)
{
	const auto *api = kova::bench::dl::kova_tessel_api::singleton();
	// Without the GPU library the query prints a message and returns normally, so a
	// device-capabilities query still ends with exit code 0.
	if (api == nullptr) {
		std::cout << "KOVA Tessel is required to query GPU devices.\n";
		return;
	}
	kova_error const result = api->kova_bench_rhun_device_query(address.c_str());
	// KOVA_ERROR_NOT_FOUND is reported as no GPU at the address, any other failure code as a
	// generic failure; success prints nothing here.
	if (result == KOVA_ERROR_NOT_FOUND)
		std::cout << "Unable to query GPU, no GPU device found at address " << address << ".\n";
	else if (result != KOVA_SUCCESS)
		std::cout << "GPU device querying failed.\n";
}

void print_device_capabilities(const kova::bench::fixed_configuration &fixed)
{
	bool const has_device = !fixed.device.empty();
	// At least one of a device or a GPU address is needed; the message begins with the query's own
	// name.
	if (!has_device && !fixed.gpu.has_value())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, *fixed.query + " requires a device to be specified");

	kova::bench::runtime_state state;
	if (has_device) {
		try {
			state.open_device_and_representor(fixed.device, fixed.representor);
		} catch (const kova::exception &error) {
			KOVA_THROW(error.code(), error.what());
		}
		// Only device 0, the one just opened, is asked for the capabilities of its steps.
		for (auto const &record : kova::bench::step::factory::create_step_info_list(state.get_devices()[0]))
			print_capabilities(record);
	}
	if (fixed.gpu.has_value())
		print_gpu_capabilities(*fixed.gpu);
	std::cout.flush();
}

void answer_query(const kova::bench::fixed_configuration &fixed)
{
	// query is dereferenced unchecked; run calls this only after testing query.has_value(). An
	// unknown name prints a message and returns normally.
	auto const &query = *fixed.query;
	if (query == "sweep-properties") {
		print_sweep_properties();
	} else if (query == "device-capabilities") {
		print_device_capabilities(fixed);
	} else {
		std::cout << "Query: " << query << " is not supported.\n";
	}
}

int run(int argc, char **argv)
{
	auto const config = kova::bench::make_configuration_from_cli_args(argc, argv);
	auto const reports = kova::bench::validate(config);

	// Every report is printed, warnings and errors alike, before the decision; one error is enough
	// to return 1 without starting, while warnings alone let the run continue.
	bool any_error = false;
	for (auto const &report : reports) {
		std::cout << "[main] Configuration " << (report.is_error ? "error " : "warning ") << ". Fields [";
		for (std::size_t i = 0; i < report.option_names.size(); ++i)
			std::cout << (i == 0 ? "" : ", ") << report.option_names[i];
		std::cout << "]. Message: " << report.message << "\n";
		any_error = any_error || report.is_error;
	}
	if (any_error) {
		std::cerr << "[main] Invalid configuration\n";
		flush_all();
		return 1;
	}

	// A query replaces the benchmark run and returns 0, also when the query name is unsupported.
	if (config.fixed.query.has_value()) {
		answer_query(config.fixed);
		return 0;
	}

	std::cout << config << "\n";
	std::cout << "[main] Initialize framework...\n";
	std::cout.flush();

	// The benchmark builds its data providers by name through input_source_factory, passed as a
	// function pointer.
	auto bench = std::make_unique<kova::bench::benchmark>(config, &input_source_factory);
	std::cout << "[main] Start execution...\n";
	std::cout.flush();
	try {
		bench->start();
		// The loop ends once progress returns true, sleeping about 10 ms between polls.
		while (!bench->progress())
			sleep_between_polls();
	} catch (...) {
		// Reported before the benchmark goes: releasing it waits for a companion launched over ssh,
		// whose watcher may end the program with its own report of the companion's output.
		print_failure(std::current_exception());
		bench.reset();
		return 1;
	}

	std::cout << "[main] Completed! tearing down...\n";
	std::cout.flush();
	// Stopped here rather than only by the destructor, so that a failure of the last report or of
	// the companion's release fails the run.
	bench->stop();
	// Releasing the benchmark before returning, inside main's try, means a failure during its
	// teardown still reaches main's catch and turns the exit code into 1.
	bench.reset();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	kova_log_backend *sdk_log = nullptr;
	// The SDK backend is created only if the standard one was; a failure of either is reported on
	// stderr and ends the program with 1 before anything else runs.
	if (kova_log_backend_create_standard() != KOVA_SUCCESS ||
	    kova_log_backend_create_with_file_sdk(stdout, &sdk_log) != KOVA_SUCCESS) {
		std::fputs("Unable to create FE logger\n", stderr);
		flush_all();
		return 1;
	}
	// SDK messages below warning level are kept out of stdout.
	if (kova_log_backend_set_sdk_level(sdk_log, KOVA_LOG_LEVEL_WARNING) != KOVA_SUCCESS) {
		std::fputs("Unable to change verbosity level of FE logger\n", stderr);
		flush_all();
		return 1;
	}

	std::cout << "[main] kova_bench : " << KOVA_VERSION_STRING << "\n";
	std::cout << "[main] release build\n";

	try {
		// The host's tools lead groups of their own, which a terminal's Ctrl-C does not reach.
		kova::bench::utility::end_own_group_children_on_termination_signals();
		// Anything thrown from run, including while the command line is parsed, is reported by
		// print_failure, and main then returns 1.
		return run(argc, argv);
	} catch (...) {
		print_failure(std::current_exception());
	}
	return 1;
}
