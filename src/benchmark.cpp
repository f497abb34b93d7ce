// The benchmark's run controller: construction, start, polling and stop.
#include "benchmark.hpp"

#include "companion/api/async_context.hpp"
#include "companion/api/request_or_throw.hpp"
#include "companion/api/tcp_connect.hpp"
#include "companion/remote_control.hpp"
#include "configuration_validation.hpp"
#include "dl/kova_flow_api.hpp"
#include "kova_exception.hpp"
#include "stats/console_handler.hpp"
#include "stats/logger.hpp"
#include "utility/environment_information.hpp"

#include <kova/error.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <unordered_set>

namespace kova::bench {
namespace {

namespace api = companion::api;
namespace v1 = companion::api::v1;
namespace remote_control = companion::remote_control;

// Used only when neither attribute key checked in companion_path names a path.
constexpr const char *default_companion_path = "/opt/tervane/kova/tools/kova_bench_companion";
// How often the companion is answered while the host's environment facts are gathered.
constexpr std::chrono::milliseconds environment_poll_interval{10};

// Plain substring search, not whole words: a step named "ethernet_fwd" matches "eth". True as soon
// as one word occurs anywhere in name; an empty word list gives false.
bool has_any_of(const std::string &name, std::initializer_list<const char *> words)
{
	return std::any_of(words.begin(), words.end(),
			   [&](const char *word) { return name.find(word) != std::string::npos; });
}

// The keys are tried in order, so when both are set the first key's value wins; with neither, the
// default path is returned.
std::string companion_path(const attribute_map &attributes)
{
	for (const char *key : {"zopt.companion_app.path", "zoption.companion_app.path"}) {
		auto const entry = attributes.find(key);
		if (entry != attributes.end())
			return entry->second;
	}
	return default_companion_path;
}

// The reply is taken by value so that each exported entry can be moved into its definition; the
// order of the reply is kept.
std::vector<utility::remote_mmap_definition> definitions_of(v1::create_remote_mmaps_response reply)
{
	std::vector<utility::remote_mmap_definition> definitions;
	for (auto &exported : reply.exported_mmaps)
		definitions.push_back(utility::remote_mmap_definition{std::move(exported)});
	return definitions;
}

// Throws instead of returning null, so that callers can pass the result straight to the request
// helpers as a reference.
api::async::context &companion_context(runtime_state &state)
{
	auto *context = state.get_companion_connection_async();
	if (context == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_CONNECTED, "No companion connection is created");
	return *context;
}

} // namespace

// Delegates with default-constructed limits, i.e. the defaults written in companion_time_limits.
benchmark::benchmark(const configuration_collection &configuration, data_provider_factory factory)
	: benchmark(configuration, std::move(factory), companion_time_limits{})
{
}

benchmark::benchmark(const configuration_collection &configuration, data_provider_factory factory,
		     companion_time_limits companion_limits)
	: m_companion_limits{companion_limits}
{
	// Validation runs before any member is set; reports that are not errors, such as warnings, do
	// not stop construction.
	auto const reports = validate(configuration);
	if (std::any_of(reports.begin(), reports.end(), [](const auto &report) { return report.is_error; }))
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Invalid configuration");

	m_fixed = configuration.fixed;
	m_permutations = configuration.permutations;
	// Shared because every worker's thread_data receives the same block (see create_thread_data);
	// it outlives this object while a thread still holds it.
	m_control_block = std::make_shared<impl::shared_thread_control_block>();
	m_factory = std::move(factory);
	if (!m_factory)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Data provider factory must be provided");
}

// stop() may throw, but an exception leaving a destructor would end the program, so every failure
// is caught, printed and flushed here.
benchmark::~benchmark()
{
	try {
		stop();
	} catch (const std::exception &error) {
		std::printf("Failed to stop benchmark: %s\n", error.what());
		std::fflush(stdout);
	} catch (...) {
		std::printf("Failed to stop benchmark: unexpected exception\n");
		std::fflush(stdout);
	}
}

void benchmark::start()
{
	// critical stays 1 while the preparation below runs and is set back to 0 only after every step
	// has succeeded, just before the first launch.
	m_control_block->critical.exchange(1);
	if (!m_thread_data.empty())
		KOVA_THROW(KOVA_ERROR_BAD_STATE, "Cannot start an already running instance");

	// A kova::exception from opening the devices is thrown again through KOVA_THROW with the same
	// code and message.
	try {
		m_runtime_state.open_device_and_representor(m_fixed.device, m_fixed.representor);
		if (m_fixed.gpu.has_value())
			m_runtime_state.open_gpu_device(*m_fixed.gpu);
	} catch (const kova::exception &error) {
		KOVA_THROW(error.code(), error.what());
	}

	// m_permutation_idx is still 0 here, so the provider is made for the first permutation;
	// launch_permutation remakes it for the later ones.
	m_data_provider = make_data_provider();

	// A companion is needed when any pipeline uses remote buffers or any step name contains one of
	// these words; for example a single step named "rdma_write" is enough.
	bool companion_needed = false;
	bool uses_eth_or_tessel = false;
	for (auto const &pipeline : m_fixed.pipelines) {
		companion_needed = companion_needed || pipeline.use_remote_input_buffers || pipeline.use_remote_output_buffers;
		for (auto const &step : pipeline.steps) {
			companion_needed = companion_needed || has_any_of(step.name, {"rdma", "comch", "eth", "tessel"});
			uses_eth_or_tessel = uses_eth_or_tessel || has_any_of(step.name, {"eth", "tessel"});
		}
	}

	// Only constructs the flow API singleton; the returned reference is discarded.
	if (uses_eth_or_tessel)
		static_cast<void>(dl::kova_flow_api::singleton());

	// A configured connection string alone also brings the companion up. When a companion is
	// needed but no string is set, prepare_companion throws.
	if (m_fixed.companion.connection_string.has_value() || companion_needed)
		prepare_companion();

	stats::environment_map host_environment;
	stats::environment_map remote_environment;
	// The environment facts are gathered first because the statistics engine receives both maps
	// when it is constructed.
	if (m_fixed.stats.csv.collect_environment_information)
		collect_environment_information(host_environment, remote_environment);
	create_stats_engine(host_environment, remote_environment);

	uint32_t max_core_count = 0;
	uint32_t max_threads_per_core = 0;
	// Reserves for the largest core count and the largest threads per core, taken separately:
	// permutations (2 cores, 4 per core) and (8 cores, 1 per core) reserve 8 × 4 = 32, more than
	// either of them uses.
	for (auto const &permutation : m_permutations) {
		max_core_count = std::max(max_core_count, permutation.core_count);
		max_threads_per_core = std::max(max_threads_per_core, permutation.threads_per_core);
	}
	// Multiplied in 64 bits so that two large 32-bit counts cannot wrap.
	uint64_t const thread_count = uint64_t{max_core_count} * max_threads_per_core;
	m_thread_data.reserve(thread_count);
	m_threads.reserve(thread_count);

	m_control_block->critical.exchange(0);
	launch_permutation();
}

bool benchmark::progress()
{
	try {
		return progress_once();
	} catch (...) {
		// The run cannot go on: the workers end their loops at their next clock check.
		m_control_block->critical.exchange(1);
		m_control_block->stop.exchange(1);
		throw;
	}
}

bool benchmark::progress_once()
{
	// One clock reading serves both the companion poll and the statistics deadline below.
	auto const now = std::chrono::steady_clock::now();
	if (auto *context = m_runtime_state.get_companion_connection_async()) {
		context->poll(now);
		// A companion lost during the run fails it, also when the workers do not depend on it.
		bool const running = m_permutation_released && m_control_block->stop.load() == 0;
		if (running && context->link_failure().has_value()) {
			m_control_block->critical.exchange(1);
			m_control_block->stop.exchange(1);
		}
	}

	// No worker is left running: the permutation ended, either normally or because of a stop.
	if (m_control_block->running_count.load() == 0) {
		if (m_control_block->critical.load() != 0)
			KOVA_THROW(KOVA_ERROR_UNKNOWN, "Benchmark failed critically, see logs for more info");
		on_permutation_completed();
		// The index is read after on_permutation_completed, so the check sees whatever that call
		// left in it.
		if (m_permutation_idx >= m_permutations.size()) {
			// A failed cleanup of the last permutation fails the run as well.
			if (m_control_block->critical.load() != 0)
				KOVA_THROW(KOVA_ERROR_UNKNOWN, "Benchmark failed critically, see logs for more info");
			return true;
		}
		// The finished permutation's threads are joined before the next launch starts new ones.
		stop_and_join_threads();
		launch_permutation();
		return false;
	}

	if (now > m_next_stats_report_time) {
		// The next deadline counts from this poll, not from the missed one: with an interval of
		// 1000 ms and a poll at 1005 ms, the next report comes at 2005 ms, so slow polls never
		// produce a burst of reports.
		m_next_stats_report_time = now + std::chrono::milliseconds{m_fixed.rt_stats_interval};
		handle_permutation_stats(display_reason::intermediate);
	}
	return false;
}

void benchmark::stop()
{
	// Every part runs even when an earlier one failed; the first failure is thrown at the end.
	std::exception_ptr failure;
	// Keeps only the first exception; later failures are swallowed so that the remaining parts
	// still run.
	auto const attempt = [&failure](auto &&action) {
		try {
			action();
		} catch (...) {
			if (!failure)
				failure = std::current_exception();
		}
	};

	// A recording still runs only when the permutation did not complete; its samples end here.
	attempt([this] {
		if (m_stats_engine)
			m_stats_engine->stop_cpu_usage_recording();
	});
	// The threads are joined before the companion's regions are released, so no worker still uses
	// them.
	attempt([this] { stop_and_join_threads(); });
	if (m_runtime_state.get_companion_connection() != nullptr) {
		attempt([this] { destroy_remote_mmaps(); });
		// The connection is dropped whether or not the release succeeded.
		m_runtime_state.set_companion_connection(nullptr);
	}
	if (failure)
		std::rethrow_exception(failure);
}

std::unique_ptr<data_provider> benchmark::make_data_provider() const
{
	auto const &permutation = m_permutations.at(m_permutation_idx);
	data_provider::attributes attributes;
	attributes.input_directory = m_fixed.input_cwd;
	attributes.input_file = permutation.input_data_file;
	// precision_latency mode always runs with one job, whatever the permutation sets; a missing
	// uniform job size becomes 0.
	attributes.job_count = m_fixed.benchmark_mode == configuration::benchmark_mode::precision_latency
				       ? 1
				       : permutation.data_provider_job_count;
	attributes.uniform_job_size = permutation.uniform_job_size.has_value() ? *permutation.uniform_job_size : 0;
	attributes.continue_stream = true;
	auto provider = m_factory(m_fixed.data_provider.name, attributes);
	// The factory may return null for an unknown name; this turns that into an error that names
	// the requested type.
	if (!provider)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
			   "Data provider factory made no provider of type \"" + m_fixed.data_provider.name + "\"");
	return provider;
}

void benchmark::prepare_companion()
{
	auto &companion = m_fixed.companion;
	auto const devices = m_runtime_state.get_devices();
	// Exactly one device is accepted. The connection string and port are required even when no
	// companion is launched.
	if (devices.empty())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "[BUG] Tried to start companion without any kova devices");
	if (devices.size() > 1)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to use remote session management with multiple DPUs at once");
	if (!companion.connection_string.has_value())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
			   "Unable to interact with companion, no connection string was specified");
	if (!companion.port.has_value())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to interact with companion, no TCP port was specified");

	if (!companion.no_launch) {
		remote_control::ssh_config ssh;
		// Without a remote address the destination is an empty string.
		ssh.destination = companion.remote_address.has_value() ? *companion.remote_address : std::string{};
		if (companion.ssh_port.has_value())
			ssh.port.assign(*companion.ssh_port);
		ssh.companion_path = companion_path(m_fixed.attributes);

		std::unique_ptr<remote_control::remote_companion> launched;
		// companion refers to m_fixed, so what case 1 fills in (the representor, taken from the
		// benchmark's device, and the matching device address looked up over ssh) stays there for
		// later calls. Cases 0 and 2 launch without a representor; any other value is rejected
		// before anything is launched.
		switch (companion.protocol) {
		case 1:
			if (!companion.representor.has_value()) {
				companion.representor.assign(m_fixed.device);
				companion.device = remote_control::determine_dpu_device_address_matching_representor(
					ssh, *companion.representor);
			}
			launched = remote_control::launch_tcp_companion(ssh, *companion.port, companion.device,
									*companion.representor, companion.gpu);
			break;
		case 0:
		case 2:
			launched = remote_control::launch_tcp_companion(ssh, *companion.port, companion.device, companion.gpu);
			break;
		default:
			KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Companion protocol not supported");
		}
		// From here the runtime state owns the launched companion's lifetime.
		m_runtime_state.set_remote_companion_lifetime_control(std::move(launched));
	}

	if (!companion.address.has_value())
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to interact with companion, no address was specified");
	// The wait may be long (a companion still starting, or a wrong address): say what it is for.
	std::printf("Connecting to the companion at %s:%u, waiting up to %lld seconds...\n", companion.address->c_str(),
		    static_cast<unsigned>(*companion.port), static_cast<long long>(m_companion_limits.connect.count()));
	std::fflush(stdout);
	// The connect limit is passed as a count of seconds; the silence limit decides when a quiet
	// link counts as lost.
	m_runtime_state.set_companion_connection(
		api::connect_via_tcp_as_client(*companion.address, *companion.port, m_companion_limits.connect.count()),
		m_companion_limits.silence);

	// The worker pool is configured only when cores are listed; turning them into a set drops
	// duplicate core numbers.
	if (!companion.core_set.cores.empty()) {
		auto *context = m_runtime_state.get_companion_connection_async();
		if (context == nullptr)
			KOVA_THROW(KOVA_ERROR_INVALID_VALUE,
				   "[BUG] unable to configure companion worker pool. No companion connection is created");
		v1::configure_worker_pool_request request;
		request.id = m_runtime_state.get_next_api_message_seq_num();
		request.cores = std::unordered_set<uint16_t>(companion.core_set.cores.begin(), companion.core_set.cores.end());
		api::request_or_throw(std::move(request), *context, m_companion_limits.request.count(),
				      "Failed to configure companion workers pool: ");
	}
}

void benchmark::collect_environment_information(stats::environment_map &host, stats::environment_map &remote)
{
	auto *context = m_runtime_state.get_companion_connection_async();
	// Without a companion only the host's facts are gathered, on this thread, and remote stays
	// empty.
	if (m_runtime_state.get_companion_connection() == nullptr || context == nullptr) {
		host = utility::environment_information{}.get_host_environment_information();
		return;
	}
	// The host's tools may each take up to their time limit: they run on a thread of their own
	// while this one keeps answering the companion. The future's destructor waits for that thread
	// should the request throw.
	auto host_facts = std::async(std::launch::async, [] {
		return utility::environment_information{}.get_host_environment_information();
	});
	auto reply = api::request_or_print(
		v1::get_environment_information_request{m_runtime_state.get_next_api_message_seq_num()}, *context,
		m_companion_limits.request.count(), "Failed to retrieve remote host environment info");
	// A failed request was already printed by request_or_print; remote stays empty and the host's
	// facts are still awaited.
	if (reply.has_value())
		remote = std::move(reply->information);
	// Each wait returns after at most 10 ms, so the companion is polled at least that often until
	// the host thread finishes.
	while (host_facts.wait_for(environment_poll_interval) != std::future_status::ready)
		context->poll(std::chrono::steady_clock::now());
	// get() throws again any exception raised on the host thread.
	host = host_facts.get();
}

void benchmark::create_stats_engine(const stats::environment_map &host, const stats::environment_map &remote)
{
	// The engine receives the fixed part and all permutations together, through a copy built here.
	configuration_collection const collection{m_fixed, m_permutations};
	auto engine = std::make_unique<stats::engine>(collection, host, remote, m_cpu_stats_source);

	auto const &csv = m_fixed.stats.csv;
	if (csv.file_name.has_value()) {
		stats::logger::configuration logger_config;
		logger_config.directory = m_fixed.output_cwd;
		logger_config.file_name = csv.file_name;
		logger_config.selected_stats = csv.selected_stats;
		logger_config.deselected_stats = csv.deselected_stats;
		logger_config.separate_fixed_values = csv.separate_dynamic_values;
		logger_config.separate_environment_values = csv.separate_dynamic_values;
		// append keeps an existing CSV file and adds to it; otherwise the file is truncated.
		logger_config.open_mode = csv.append ? stats::logger::file_mode::append : stats::logger::file_mode::truncate;
		engine->add_csv_logger(logger_config);
	}

	stats::console_handler_configuration console;
	console.pipelines = m_fixed.pipelines;
	console.mode = m_fixed.benchmark_mode;
	// The latency bucket settings come only from the first pipeline; with no pipelines the console
	// keeps its defaults.
	if (!m_fixed.pipelines.empty()) {
		console.latency_lower_bound = m_fixed.pipelines.front().latency_bucket_lower_ns;
		console.latency_bucket_width = m_fixed.pipelines.front().latency_bucket_width_ns;
	}
	console.per_thread_stats = 3;
	console.aggregate_pipeline_stats = 2;
	console.aggregate_stats = 3;
	// CPU usage columns are turned off (0) when recording is off.
	console.cpu_usage_stats = m_fixed.record_cpu_usage ? 2 : 0;
	console.show_pe_hit_ratio = m_fixed.stats.display_poll_result_ratio;
	engine->add_handler(stats::make_console_handler(std::move(console), std::cout));

	// The member is set only after every logger and handler was added, so a throw above leaves
	// m_stats_engine as it was.
	m_stats_engine = std::move(engine);
}

std::vector<utility::remote_mmap_definition> benchmark::create_remote_input_mmaps(uint32_t count)
{
	auto const &prototypes = m_data_provider->get_job_prototypes();
	std::vector<char> block;
	// Every job prototype is appended, in order, into one block: jobs of 100 and 50 bytes give a
	// 150-byte block.
	block.reserve(prototypes.total_memory_size());
	for (auto const &job : prototypes.jobs)
		block.insert(block.end(), job.begin(), job.end());

	v1::create_remote_mmaps_with_data_request request;
	request.id = m_runtime_state.get_next_api_message_seq_num();
	// count copies of the same block, one per region: count 4 with the 150-byte block sends four
	// 150-byte buffers.
	request.buffers.assign(count, block);
	return definitions_of(api::request_or_throw(std::move(request), companion_context(m_runtime_state),
						    m_companion_limits.request.count(),
						    "Failed to create remote mmaps for input buffers: "));
}

std::vector<utility::remote_mmap_definition> benchmark::create_remote_output_mmaps(uint32_t count, uint32_t size)
{
	v1::create_uninitialized_remote_mmaps_request request;
	request.id = m_runtime_state.get_next_api_message_seq_num();
	// count regions of size bytes each, with no data sent.
	request.mmap_count = count;
	request.mmap_size = size;
	return definitions_of(api::request_or_throw(request, companion_context(m_runtime_state),
						    m_companion_limits.request.count(),
						    "Failed to create remote mmaps for output buffers: "));
}

// At the end of the run: a refusal is printed, not thrown.
void benchmark::destroy_remote_mmaps()
{
	// m_remote_mmaps_created is not checked, so the request goes out whenever a connection exists;
	// it uses the shorter release limit.
	auto *context = m_runtime_state.get_companion_connection_async();
	if (context == nullptr)
		return;
	api::request_or_print(v1::destroy_remote_mmaps_request{m_runtime_state.get_next_api_message_seq_num()}, *context,
			      m_companion_limits.release.count(), "Failed to destroy remote mmaps");
}

} // namespace kova::bench
