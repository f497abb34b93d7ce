// Tests of the companion's request loop, driving kova_test_companion through a scripted client.
#include "companion/process_flags.hpp"
#include "companion/runtime_state.hpp"
#include "companion/service_loop.hpp"
#include "companion_api/protocol_test_support.hpp"
#include "support/companion_process.hpp"
#include "support/eventually.hpp"
#include "support/peer/scripted_client.hpp"
#include "support/test_cores.hpp"
#include "kova_exception.hpp"
#include "test_companion_limits.hpp"

#include <gtest/gtest.h>

#include <kova/error.h>

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
using kova::test::companion_process;
using kova::test::scripted_client;
using namespace std::chrono_literals;

// For the companion to end after the bye or a failure: it takes it milliseconds.
constexpr auto exit_limit = std::chrono::seconds{60};

std::vector<std::string> companion_args(std::vector<std::string> controls, uint16_t port)
{
	auto const server = kova::test::server_args(port);
	controls.insert(controls.end(), server.begin(), server.end());
	return controls;
}

// kova_test_companion with its test controls, and a client connected to it.
struct session {
	explicit session(const std::vector<std::string> &controls = {})
		: companion{KOVA_TEST_COMPANION, companion_args(controls, port)}, client{port}
	{
	}

	uint16_t port = api::test::unused_port();
	companion_process companion;
	scripted_client client;
};

// True while some socket listens on the TCP port (IPv4, as the companion serves).
bool listening_on(uint16_t port)
{
	std::ifstream table{"/proc/net/tcp"};
	std::string line;
	std::getline(table, line); // the heading
	while (std::getline(table, line)) {
		std::istringstream fields{line};
		std::string slot;
		std::string local;
		std::string remote;
		std::string state;
		fields >> slot >> local >> remote >> state;
		auto const colon = local.rfind(':');
		if (colon != std::string::npos && state == "0A" &&
		    std::stoul(local.substr(colon + 1), nullptr, 16) == port)
			return true;
	}
	return false;
}

// Cores for a pool that starts no worker, so no thread is bound to them: the first CPUs of this
// process, and the numbers after its last one when it has fewer (a pool's cores are distinct).
std::unordered_set<uint16_t> idle_pool_cores(std::size_t count)
{
	std::vector<uint16_t> cores = kova::test::allowed_cpus();
	while (cores.size() < count)
		cores.push_back(static_cast<uint16_t>(cores.back() + 1));
	return {cores.begin(), cores.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The case's cores for a pool whose workers start. A pool's cores are distinct: with one CPU only,
// the others are numbers the system refuses to bind to, and their workers run unbound.
std::unordered_set<uint16_t> started_pool_cores(const std::vector<uint16_t> &cores)
{
	std::unordered_set<uint16_t> distinct;
	for (uint16_t const core : cores)
		distinct.insert(distinct.count(core) == 0 ? core : static_cast<uint16_t>(CPU_SETSIZE + distinct.size()));
	return distinct;
}

v1::string_map command(std::initializer_list<std::pair<const std::string, std::string>> entries)
{
	return v1::string_map{entries};
}

TEST(request_loop, serves_a_benchmark_session_and_exits_1_after_a_failed_request)
{
	session s;
	EXPECT_EQ(s.client.hello(), (std::vector<api::version>{{1, 24}}));

	// The one worker started below runs bound to this core.
	s.client.request<v1::configure_worker_pool_response>(
		v1::configure_worker_pool_request{2, started_pool_cores(kova::test::pinned_cores(1))});

	auto const blank = s.client.request<v1::create_remote_mmaps_response>(
		v1::create_uninitialized_remote_mmaps_request{3, 2, 4096});
	EXPECT_EQ(blank.id, 3u);
	ASSERT_EQ(blank.exported_mmaps.size(), 2u);
	EXPECT_NE(blank.exported_mmaps[0], blank.exported_mmaps[1]);
	auto const filled = s.client.request<v1::create_remote_mmaps_response>(
		v1::create_remote_mmaps_with_data_request{4, {{'a', 'b', 'c'}, {'x'}}});
	EXPECT_EQ(filled.exported_mmaps.size(), 2u);
	s.client.request<v1::destroy_remote_mmaps_response>(v1::destroy_remote_mmaps_request{5});

	auto const environment =
		s.client.request<v1::get_environment_information_response>(v1::get_environment_information_request{6});
	ASSERT_FALSE(environment.information.empty());
	for (auto const &[key, value] : environment.information)
		EXPECT_EQ(key.rfind("host.", 0), 0u) << key;

	// An unknown type uses up id 1; the companion goes on and the next worker is 2.
	auto const unknown = s.client.refused(v1::create_worker_request{7, "rdma_recv_typo", {}});
	EXPECT_EQ(unknown.id, 7u);
	EXPECT_EQ(unknown.error_code, KOVA_ERROR_INVALID_VALUE);
	EXPECT_EQ(unknown.message, "Unknown worker type: \"rdma_recv_typo\"");

	auto const created = s.client.request<v1::create_worker_response>(
		v1::create_worker_request{8, "test_worker", command({{"buffer-size", "4096"}, {"name", "\x01\xff"}})});
	EXPECT_EQ(created.worker_id, 2u);
	EXPECT_EQ(created.fields.at("buffer-size"), "4096");
	EXPECT_EQ(created.fields.at("name"), "\x01\xff");
	EXPECT_EQ(created.fields.at("worker-id"), "2");

	s.client.request<v1::start_workers_response>(v1::start_workers_request{9});
	s.client.request<v1::start_workers_response>(v1::start_workers_request{10});
	s.client.request<v1::stop_worker_response>(v1::stop_worker_request{11, 2});
	s.client.request<v1::stop_worker_response>(v1::stop_worker_request{12, 0});
	s.client.request<v1::destroy_workers_response>(v1::destroy_workers_request{13});
	s.client.request<v1::bye_response>(v1::bye_request{14});

	EXPECT_TRUE(s.client.closed_within(exit_limit));
	EXPECT_EQ(s.companion.wait_exit(exit_limit), 1);
	// Ended by the bye, not by keep-alives the closing client left unanswered.
	EXPECT_EQ(s.companion.err().find("appears to have gone away"), std::string::npos) << s.companion.err();
	std::string const out = s.companion.out();
	for (const char *line : {"Running as TCP server\n", "[pool::pool] created with core set: ",
				 "Creating 2 mmaps of 4096 bytes each.\n", "Creating 2 mmaps.\n", "Destroying mmaps\n",
				 "kova bench disconnected!\n", "Unknown worker type: \"rdma_recv_typo\""})
		EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(request_loop, a_session_without_failures_exits_0)
{
	session s;
	s.client.hello();
	s.client.request<v1::configure_worker_pool_response>(v1::configure_worker_pool_request{2, idle_pool_cores(1)});
	s.client.request<v1::configure_worker_pool_response>(v1::configure_worker_pool_request{3, idle_pool_cores(3)});
	s.client.request<v1::bye_response>(v1::bye_request{4});
	EXPECT_EQ(s.companion.wait_exit(exit_limit), 0) << s.companion.err();
}

TEST(request_loop, answers_every_abuse_with_an_error_and_keeps_serving)
{
	session s;
	s.client.hello();
	struct abuse_case {
		const char *name;
		std::function<void()> send;
		kova_error code;
		std::string message;
	};
	auto &client = s.client;
	std::vector<char> truncated = api::test::encoded(v1::create_uninitialized_remote_mmaps_request{40, 1, 1})
					     .get_content();
	truncated.resize(truncated.size() - 4);
	uint32_t const be_length = htonl(static_cast<uint32_t>(truncated.size()));
	std::memcpy(truncated.data() + 20, &be_length, sizeof(be_length));

	std::vector<abuse_case> const cases{
		{"version 2.0", [&] { client.send(v1::hello_request{21, {{1, 24}}}, {2, 0}); }, KOVA_ERROR_NOT_SUPPORTED,
		 "Unsupported request: {type:3, id: 21} using api version: 2.0"},
		{"version 1.25", [&] { client.send(v1::configure_worker_pool_request{22, {1}}, {1, 25}); },
		 KOVA_ERROR_NOT_SUPPORTED, "Unsupported API or message version."},
		{"version 1.0", [&] { client.send(v1::start_workers_request{23}, {1, 0}); }, KOVA_ERROR_NOT_SUPPORTED,
		 "Unsupported API or message version."},
		{"unknown type", [&] { client.send_raw(api::test::header(1, 24, 99, 24, 24)); }, KOVA_ERROR_NOT_SUPPORTED,
		 "Unsupported message received"},
		{"start before a pool", [&] { client.send(v1::start_workers_request{25}); }, KOVA_ERROR_BAD_STATE,
		 "Unable to start workers. Pool has not be initialized"},
		{"stop before a pool", [&] { client.send(v1::stop_worker_request{26, 0}); }, KOVA_ERROR_BAD_STATE,
		 "Unable to stop worker. Pool has not be initialized"},
		{"destroy before a pool", [&] { client.send(v1::destroy_workers_request{27}); }, KOVA_ERROR_BAD_STATE,
		 "Unable to destroy workers. Pool has not be initialized"},
		{"worker before a pool", [&] { client.send(v1::create_worker_request{28, "test_worker", {}}); },
		 KOVA_ERROR_BAD_STATE, "Unable to add worker. Pool has not be initialized"},
		{"largest regions",
		 [&] { client.send(v1::create_uninitialized_remote_mmaps_request{29, 4294967295u, 4294967295u}); },
		 KOVA_ERROR_NO_MEMORY, ""},
		{"regions of 0 bytes", [&] { client.send(v1::create_uninitialized_remote_mmaps_request{30, 2, 0}); },
		 KOVA_ERROR_INVALID_VALUE, "Unable to create memory regions of 0 bytes"},
		{"truncated body", [&] { client.send_raw(truncated); }, KOVA_ERROR_INVALID_VALUE, ""},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.name);
		c.send();
		auto const error = scripted_client::as_error(client.receive());
		EXPECT_EQ(error.error_code, c.code);
		if (!c.message.empty()) {
			EXPECT_EQ(error.message, c.message);
		}
	}

	// The pool and the workers: refusals by the factories, the pool and the workers' threads. Both
	// workers started below run bound to a core of the pool.
	std::vector<uint16_t> const cores = kova::test::pinned_cores(2);
	client.request<v1::configure_worker_pool_response>(v1::configure_worker_pool_request{50, started_pool_cores(cores)});
	struct worker_case {
		std::string type;
		v1::string_map attributes;
		kova_error code;
		std::string message;
	};
	for (auto const &c : std::vector<worker_case>{
		     {"test_worker", command({{"count", "4294967296"}}), KOVA_ERROR_INVALID_VALUE,
		      "[BUG] invalid create_test_worker_command - count is not a number"},
		     {"test_std_exception", {}, KOVA_ERROR_INVALID_VALUE, "stoul"},
		     {"test_bad_alloc", {}, KOVA_ERROR_NO_MEMORY, "Out of memory"},
		     {"test_nothing", {}, KOVA_ERROR_NO_MEMORY, "Failed to create worker"},
		     {"test_worker", command({{"fail", "async-init"}}), KOVA_ERROR_NO_MEMORY, "test worker set-up failed"},
		     // Control bytes come back escaped, and the text after a NUL is kept.
		     {std::string{"x\x1b[2J\ay\0tail", 12}, {}, KOVA_ERROR_INVALID_VALUE,
		      "Unknown worker type: \"x\\x1b[2J\\x07y\\x00tail\""},
	     }) {
		SCOPED_TRACE(c.message);
		auto const error = client.refused(v1::create_worker_request{51, c.type, c.attributes});
		EXPECT_EQ(error.error_code, c.code);
		EXPECT_EQ(error.message, c.message);
	}
	// Ids 1 to 6 went to the refused requests.
	auto const first = client.request<v1::create_worker_response>(
		v1::create_worker_request{52, "test_worker", command({{"fail", "thread"}})});
	EXPECT_EQ(first.worker_id, 7u);
	client.request<v1::create_worker_response>(v1::create_worker_request{53, "test_worker", {}});
	auto const full = client.refused(v1::create_worker_request{54, "test_worker", {}});
	EXPECT_EQ(full.error_code, KOVA_ERROR_NO_MEMORY);
	EXPECT_EQ(full.message, "Failed to add worker to pool. Pool is full");
	auto const busy = client.refused(v1::configure_worker_pool_request{55, idle_pool_cores(1)});
	EXPECT_EQ(busy.error_code, KOVA_ERROR_IN_USE);
	EXPECT_EQ(busy.message, "Cannot configure worker pool. 2 workers are running.");
	auto const unknown_id = client.refused(v1::stop_worker_request{56, 77});
	EXPECT_EQ(unknown_id.error_code, KOVA_ERROR_NOT_FOUND);
	EXPECT_EQ(unknown_id.message, "No worker with the given id exists");

	// The worker whose thread fails: its report names the core of the pool it ran on, and its stop
	// reports it, once.
	client.request<v1::start_workers_response>(v1::start_workers_request{57});
	std::string const report = "[worker id: 7, type: test_worker, core: ";
	ASSERT_TRUE(kova::test::eventually([&] { return s.companion.out().find(report) != std::string::npos; }))
		<< "no report of worker 7's failed thread:\n" << s.companion.out();
	std::string const out = s.companion.out();
	std::string const core = std::to_string(std::atoi(out.c_str() + out.find(report) + report.size()));
	EXPECT_NE(started_pool_cores(cores).count(static_cast<uint16_t>(std::stoi(core))), 0u) << out;
	std::string const caught = report + core + "] Caught kova::exception.";
	EXPECT_NE(out.find(caught), std::string::npos) << out;
	auto const failed = client.refused(v1::stop_worker_request{58, 7});
	EXPECT_EQ(failed.error_code, KOVA_ERROR_IO_FAILED);
	EXPECT_EQ(failed.message, "Worker 7 (test_worker, core " + core + ") failed: test worker lost its peer");
	client.request<v1::stop_worker_response>(v1::stop_worker_request{59, 7});
	client.request<v1::destroy_workers_response>(v1::destroy_workers_request{60});
	client.request<v1::configure_worker_pool_response>(v1::configure_worker_pool_request{61, idle_pool_cores(1)});

	client.request<v1::bye_response>(v1::bye_request{62});
	EXPECT_EQ(s.companion.wait_exit(exit_limit), 1);
	EXPECT_EQ(s.companion.out().find(caught), s.companion.out().rfind(caught)) << "reported twice";
	// The peer's control bytes never reach the companion's terminal.
	EXPECT_EQ(s.companion.out().find('\x1b'), std::string::npos);
	EXPECT_NE(s.companion.out().find("x\\x1b[2J\\x07y\\x00tail"), std::string::npos);
}

TEST(request_loop, a_broken_or_vanished_benchmark_ends_the_companion_with_1)
{
	struct end_case {
		const char *name;
		std::function<void(scripted_client &)> act;
		const char *stderr_text;
		std::vector<std::string> controls;
	};
	for (auto const &c : std::vector<end_case>{
		     // The companion refuses it itself: it says so, not that the benchmark went away.
		     {"frame of 12 bytes", [](scripted_client &client) {
			      client.send_raw(api::test::header(1, 24, v1::bye_request::type_id, 9, 12));
		      }, "Closing the link to the benchmark: Refusing message of 12 bytes: a message holds at least 24 bytes\n", {}},
		     {"closed without bye", [](scripted_client &client) { client.close(); }, "benchmark disconnected", {}},
		     // A short period: the client here answers none, however soon it runs.
		     {"keep-alives unanswered", [](scripted_client &client) { client.set_answer_keep_alives(false); },
		      "Terminating companion as the benchmark appears to have gone away", kova::test::keep_alive_every(1s)},
	     }) {
		SCOPED_TRACE(c.name);
		session s{c.controls};
		s.client.hello();
		c.act(s.client);
		if (std::string{c.name} == "keep-alives unanswered") {
			// The companion closes the link (a time-out would throw another exception).
			EXPECT_THROW(s.client.receive(), kova::exception);
			// The limit of 3 unanswered keep-alives: exactly 3 go out before the companion gives up.
			EXPECT_EQ(s.client.keep_alives_seen(), 3);
		}
		EXPECT_EQ(s.companion.wait_exit(exit_limit), 1);
		EXPECT_NE(s.companion.err().find(c.stderr_text), std::string::npos) << s.companion.err();
		if (std::string{c.name} != "closed without bye") {
			EXPECT_EQ(s.companion.err().find("benchmark disconnected"), std::string::npos) << s.companion.err();
		}
	}
}

TEST(request_loop, frames_up_to_the_cap_are_served_and_longer_ones_refused_without_losing_the_link)
{
	using kova::test::test_companion_max_request_bytes;
	session s;
	s.client.hello();
	// A with-data request of one buffer: 24 header bytes, the count, the buffer's length, its bytes.
	auto const with_data = [](uint64_t id, uint64_t frame_size) {
		return v1::create_remote_mmaps_with_data_request{id, {std::vector<char>(frame_size - 40, 'd')}};
	};
	ASSERT_EQ(api::test::encoded(with_data(2, test_companion_max_request_bytes)).get_content().size(),
		  test_companion_max_request_bytes);
	auto const fits = s.client.request<v1::create_remote_mmaps_response>(with_data(2, test_companion_max_request_bytes));
	EXPECT_EQ(fits.exported_mmaps.size(), 1u);

	for (uint64_t const size : {test_companion_max_request_bytes + 1, 3 * test_companion_max_request_bytes}) {
		SCOPED_TRACE(size);
		auto const refused = s.client.refused(with_data(3, size));
		EXPECT_EQ(refused.id, 3u);
		EXPECT_EQ(refused.error_code, KOVA_ERROR_NO_MEMORY);
		EXPECT_EQ(refused.message, "Message of " + std::to_string(size) + " bytes is too large (limit " +
						   std::to_string(test_companion_max_request_bytes) + " bytes)");
	}
	// The link is intact: the next requests are served.
	s.client.request<v1::destroy_remote_mmaps_response>(v1::destroy_remote_mmaps_request{4});
	s.client.request<v1::bye_response>(v1::bye_request{5});
	EXPECT_EQ(s.companion.wait_exit(exit_limit), 1);
	EXPECT_EQ(s.companion.err().find("benchmark disconnected"), std::string::npos) << s.companion.err();
	EXPECT_NE(s.companion.out().find("Creating 1 mmaps.\n"), std::string::npos);
	EXPECT_NE(s.companion.out().find("is too large (limit"), std::string::npos);
}

TEST(request_loop, a_frame_whose_bytes_keep_arriving_past_the_unanswered_keep_alives_is_served)
{
	constexpr auto period = 1s;
	session s{kova::test::keep_alive_every(period)};
	s.client.hello();
	// The client reads nothing while it writes: a keep-alive goes out each period, unanswered. The
	// frame takes eight periods, twice what three unanswered keep-alives give a silent benchmark.
	std::vector<char> const frame =
		api::test::encoded(v1::configure_worker_pool_request{2, idle_pool_cores(1)}).get_content();
	auto const start = std::chrono::steady_clock::now();
	for (size_t at = 0; at != frame.size(); ++at) {
		if (at != 0)
			std::this_thread::sleep_for(std::chrono::milliseconds{8 * period} / frame.size());
		s.client.send_raw({frame[at]});
	}
	ASSERT_GE(std::chrono::steady_clock::now() - start, 4 * period);
	auto const reply = s.client.receive();
	EXPECT_TRUE(v1::is_a<v1::configure_worker_pool_response>(reply)) << reply.get_message_type_id();
	EXPECT_GE(s.client.keep_alives_seen(), 3);
	s.client.request<v1::bye_response>(v1::bye_request{3});
	EXPECT_EQ(s.companion.wait_exit(exit_limit), 0) << s.companion.err();
	EXPECT_EQ(s.companion.err().find("appears to have gone away"), std::string::npos) << s.companion.err();
}

// Hands the loop one large frame of a type it does not know and, at each receive after it, notes the
// room of the buffer the loop waits with; the fourth receive brings a bye.
class large_unknown_frame_link : public api::connection {
public:
	static constexpr std::size_t frame_size = 16 * 1024 * 1024;

	void set_supported_api_versions(std::vector<api::version> versions) override { m_versions = std::move(versions); }
	[[nodiscard]] const std::vector<api::version> &get_supported_api_versions() const override
	{
		return m_versions;
	}
	void disconnect(bool) override {}

	bool send(api::message_buffer &message) override
	{
		message.set_expected_content_size();
		sent.push_back(message);
		return true;
	}

	bool receive(api::message_buffer &message) override
	{
		++m_receives;
		if (m_receives == 1) {
			std::vector<char> frame = api::test::header(1, 24, 99, 7, frame_size);
			frame.resize(frame_size, 'u');
			message = api::message_buffer{std::move(frame)};
			return true;
		}
		waiting_room.push_back(message.get_content().capacity());
		if (m_receives < 4)
			return false;
		message = api::test::encoded(v1::bye_request{8});
		return true;
	}

	std::vector<api::message_buffer> sent;
	std::vector<std::size_t> waiting_room;

private:
	std::vector<api::version> m_versions;
	int m_receives = 0;
};

TEST(request_loop, a_refused_large_frame_gives_its_room_back_while_the_link_stays_open)
{
	namespace companion = kova::bench::companion;
	large_unknown_frame_link link;
	companion::stop_requested = false;
	{
		companion::runtime_state state;
		companion::service_loop(link, state, companion::worker::shipped_worker_types());
	}
	// The loop's flags are the process's: the bye and the refusal set them.
	companion::stop_requested = false;
	companion::error_seen = false;
	ASSERT_EQ(link.sent.size(), 2u);
	auto const refusal = scripted_client::as_error(link.sent[0]);
	EXPECT_EQ(refusal.id, 7u);
	EXPECT_EQ(refusal.error_code, KOVA_ERROR_NOT_SUPPORTED);
	EXPECT_EQ(refusal.message, "Unsupported message received");
	EXPECT_TRUE(v1::is_a<v1::bye_response>(link.sent[1]));
	// While the loop waits for the next message, it holds a reply's room, not the frame's.
	ASSERT_EQ(link.waiting_room.size(), 3u);
	for (std::size_t const room : link.waiting_room)
		EXPECT_LT(room, large_unknown_frame_link::frame_size / 16);
}

TEST(request_loop, keep_alives_go_only_to_a_benchmark_that_knows_them)
{
	// Short enough for the test to wait out several, long enough for a starved client to answer
	// one of three in a row.
	constexpr auto period = 2s;
	session s{kova::test::keep_alive_every(period)};
	s.client.hello({{1, 23}});
	// Silent for longer than the first keep-alive and the three after it, yet still served.
	std::this_thread::sleep_for(5 * period);
	s.client.request<v1::configure_worker_pool_response>(v1::configure_worker_pool_request{2, idle_pool_cores(1)});
	EXPECT_EQ(s.client.keep_alives_seen(), 0);
	// A second hello replaces the versions: now keep-alives come, and answered ones keep it going
	// past the three a silent benchmark is given.
	s.client.hello({{1, 24}});
	EXPECT_TRUE(kova::test::eventually(
		[&] {
			s.client.take_keep_alives();
			return s.client.keep_alives_seen() >= 4;
		},
		20 * period))
		<< "keep-alives seen: " << s.client.keep_alives_seen();
	s.client.request<v1::configure_worker_pool_response>(v1::configure_worker_pool_request{3, idle_pool_cores(1)});
	s.client.request<v1::bye_response>(v1::bye_request{4});
	EXPECT_EQ(s.companion.wait_exit(exit_limit), 0);
}

TEST(request_loop, sigint_ends_the_companion_while_it_waits)
{
	{
		SCOPED_TRACE("idle after the hello: the companion says bye");
		session s;
		s.client.hello();
		s.companion.interrupt();
		auto const bye = s.client.receive();
		EXPECT_TRUE(v1::is_a<v1::bye_request>(bye));
		s.client.send(v1::bye_response{bye.get_message_id()});
		EXPECT_EQ(s.companion.wait_exit(exit_limit), 0) << s.companion.err();
	}
	{
		SCOPED_TRACE("before any benchmark connected");
		uint16_t const port = api::test::unused_port();
		companion_process companion{KOVA_TEST_COMPANION, kova::test::server_args(port)};
		// Interrupted once it waits for a benchmark: it listens then.
		ASSERT_TRUE(kova::test::eventually([&] { return listening_on(port) || !companion.running(); }))
			<< "the companion neither listens nor ended:\n" << companion.out() << companion.err();
		companion.interrupt();
#if defined(__SANITIZE_THREAD__)
		// ThreadSanitizer's runtime defers a signal that comes outside a blocking call and now and then
		// never runs the handler: a bare loop that sleeps until a SIGINT handler sets a flag loses a
		// few signals in a hundred under it, none without it. A lost SIGINT is sent again here.
		for (int again = 0; again < 5 && companion.wait_exit(std::chrono::seconds{5}) == -1; ++again)
			companion.interrupt();
#endif
		EXPECT_EQ(companion.wait_exit(exit_limit), 0) << companion.out() << companion.err();
	}
}

} // namespace
