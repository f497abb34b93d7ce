// The comch endpoint, consumer and producer and their set-up and teardown activities, with two
// clients of one server name in the test process (the stand-in starts the server).
#include "utility/comch_common.hpp"
#include "utility/comch_common_activities.hpp"

#include "companion/api/message_buffer.hpp"
#include "companion/api/message_printing.hpp"
#include "kova_exception.hpp"
#include "support/comch_place.hpp"
#include "support/kova_throws.hpp"
#include "support/temporary_directory.hpp"
#include "utility/async/sequence.hpp"
#include "utility/kova_utils.hpp"

#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kova::bench::utility {
namespace {

// The program's tests meet in a place of their own.
[[maybe_unused]] ::testing::Environment *const own_place =
	::testing::AddGlobalTestEnvironment(new kova::test::private_comch_place);

// Builds a server name from a fixed prefix, the purpose word, the process id and a per-process
// serial. Each call and each test process gets its own name, so endpoints of separate tests never
// meet one server. In process 4242, unique_name("count") first gives "kq_ep_count_4242_0", then
// "kq_ep_count_4242_1".
std::string unique_name(const char *what)
{
	// One counter for every call in the process; the post-increment hands out the old value, so
	// the first name ends in 0.
	static std::atomic<int> serial{0};
	return std::string{"kq_ep_"} + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
}

std::string read_trace()
{
	// The first call, with a null buffer and size 0, gives the length the string is sized to; the
	// second fills it, with size + 1 leaving room for the terminator after the last character.
	std::string text(kova_test_trace_read(nullptr, 0), '\0');
	kova_test_trace_read(text.data(), text.size() + 1);
	return text;
}

// Counts whole lines equal to `line`: a hit of line plus newline counts only at the start of the
// text or right after a newline. For text "a\nba\na\n" and line "a": the hit at 0 counts, the hit
// at 3 (inside "ba") is skipped, the hit at 5 counts, giving 2.
std::size_t count_of(const std::string &text, const std::string &line)
{
	std::size_t count = 0;
	// The next search starts one past the last hit, so a later line with the same text is still
	// found.
	for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
		if (at == 0 || text[at - 1] == '\n')
			++count;
	}
	return count;
}

// Calls step with no sleep between calls until it returns true. The deadline is checked only after
// a false step, so step runs at least once, and a step that turns true on its last call still
// counts as success.
bool poll_until(const std::function<bool()> &step, int limit_ms = 5000)
{
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{limit_ms};
	while (!step()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
	}
	return true;
}

// A no-op task callback for the completion and error slots where a test never looks at results.
void ignore(kova_task *, kova_data, kova_data) {}

// What an owner's callbacks saw.
struct consumer_ids {
	// Each id the new-consumer callback got, in order, with duplicates kept.
	std::vector<uint32_t> announced;
	// Each id the expiry callback got, including ids that were never announced.
	std::vector<uint32_t> expired;
	// The last announced id, or 0 once that same id expires.
	uint32_t remote = 0;
};

// The callbacks capture ids by reference, so ids must outlive the endpoint that calls them. The
// first lambda takes announcements and the second takes expiries.
comch_endpoint::callbacks recording(consumer_ids &ids)
{
	return {[&ids](comch_endpoint *, uint32_t id) { ids.announced.push_back(id); ids.remote = id; },
		[&ids](comch_endpoint *, uint32_t id) {
			ids.expired.push_back(id);
			// Another id's expiry leaves remote as it was: announce 11, then 12 (remote 12), then
			// expire 11, and remote stays 12.
			if (ids.remote == id)
				ids.remote = 0;
		}};
}

// Records what the activities tell their sequence.
struct recorded_sequence : async::sequence_callbacks {
	// Keeps every selection, so a test comparing the whole list also catches an extra or repeated
	// selection.
	void select_next_activity(const std::string &name) override { next.push_back(name); }
	void notify_sequence_failure(kova_error code, std::string message) override
	{
		// Each failure's code and message, in order.
		failures.push_back({code, std::move(message)});
	}
	// Counts successes, so a second notice shows as 2.
	void notify_sequence_success() override { ++successes; }
	std::vector<std::string> next;
	std::vector<async::error> failures;
	int successes = 0;
};

class comch_endpoint_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Clears the forced results, overrides and trace left by an earlier test before the device
		// is opened.
		kova_test_reset();
		devices = std::make_unique<devinfo_list>(make_devinfo_list());
		// An ASSERT inside SetUp stops the test before its body runs, so no test uses a missing
		// device.
		ASSERT_GE(devices->size(), 1U);
		ASSERT_EQ(kova_dev_open(*devices->begin(), &dev), KOVA_SUCCESS);
		// A progress engine apart from the endpoint's own; the consumers and producers of the
		// tests are connected to it.
		data_pe = make_pe();
	}
	void TearDown() override
	{
		// The engine goes before the device it was made on is closed.
		data_pe.reset();
		kova_dev_close(dev);
		// Resets again so a forced failure that was planted but never used cannot reach the next
		// test.
		kova_test_reset();
	}

	comch_endpoint::configuration config(const std::string &name) const { return {name, 4096, 4, 0, 0}; }

	// Makes an endpoint and polls it until its context runs. A function returning a value cannot
	// use ASSERT, so a timeout fails the test through EXPECT while the endpoint is still returned.
	std::unique_ptr<comch_endpoint> running_endpoint(const std::string &name, consumer_ids &ids)
	{
		auto endpoint = std::make_unique<comch_endpoint>(config(name), recording(ids), dev, nullptr);
		EXPECT_TRUE(poll_until([&] { endpoint->poll(); return is_context_running(endpoint->get_kova_ctx()); }));
		return endpoint;
	}

	std::unique_ptr<devinfo_list> devices;
	kova_dev *dev = nullptr;
	std::unique_ptr<kova_pe, kova::delegated_deleter<kova_pe>> data_pe;
	// Only its address matters: it gives owner a non-null user data, which consumers and producers
	// require.
	int owner_tag = 0;
	kova_data const owner{.ptr = &owner_tag};
};

TEST_F(comch_endpoint_test, discovery_is_empty_until_running_then_one_connection_without_duplicates_until_left)
{
	std::string const name = unique_name("discovery");
	consumer_ids a_ids;
	comch_endpoint a{config(name), recording(a_ids), dev, nullptr};
	// Nothing has been polled yet, so no connection exists.
	EXPECT_TRUE(a.get_connections().empty()) << "not running yet";
	ASSERT_TRUE(poll_until([&] { a.poll(); return is_context_running(a.get_kova_ctx()); }));
	// Once running, the endpoint lists exactly one connection, to its server.
	ASSERT_EQ(a.get_connections().size(), 1U);
	kova_comch_connection *connection = a.get_connections()[0];
	EXPECT_EQ(get_endpoint_from_conn(connection), &a);
	// The same connection is reported twice; the list must not take it again.
	comch_endpoint::on_event_received(nullptr, nullptr, 0, connection);
	comch_endpoint::on_event_received(nullptr, nullptr, 0, connection);
	EXPECT_EQ(a.get_connections().size(), 1U);

	consumer_ids b_ids;
	auto b = running_endpoint(name, b_ids);
	// The peer leaves, so the server ends the channel of the pair.
	b.reset(); // the peer leaves: the server ends the channel of the pair
	// Only polling lets the endpoint see its context leave the running state.
	EXPECT_TRUE(poll_until([&] { a.poll(); return !is_context_running(a.get_kova_ctx()); }));
	EXPECT_TRUE(a.get_connections().empty());
}

TEST_F(comch_endpoint_test, remote_consumers_are_counted_and_an_unpaired_expiry_stays_at_zero)
{
	consumer_ids ids;
	auto a = running_endpoint(unique_name("count"), ids);
	kova_comch_connection *connection = a->get_connections()[0];
	// Two announcements make the count 2; the expiry of 11 brings it to 1.
	comch_endpoint::new_consumer_cb(nullptr, connection, 11);
	comch_endpoint::new_consumer_cb(nullptr, connection, 12);
	comch_endpoint::expired_consumer_cb(nullptr, connection, 11);
	EXPECT_EQ(a->get_connected_consumer_count(), 1U);
	comch_endpoint::expired_consumer_cb(nullptr, connection, 12);
	testing::internal::CaptureStdout();
	// 13 was never announced: the count stays at 0 instead of going below zero, and the id is
	// printed to stdout.
	comch_endpoint::expired_consumer_cb(nullptr, connection, 13);
	std::string const printed = testing::internal::GetCapturedStdout();
	EXPECT_EQ(a->get_connected_consumer_count(), 0U);
	EXPECT_NE(printed.find("13"), std::string::npos) << printed;
	EXPECT_EQ(ids.announced, (std::vector<uint32_t>{11, 12}));
	// The owner's expiry callback still hears of 13, after 11 and 12.
	EXPECT_EQ(ids.expired, (std::vector<uint32_t>{11, 12, 13}));
}

TEST_F(comch_endpoint_test, errors_inside_progress_are_raised_by_the_next_poll)
{
	// An announcement callback that throws shows how an error raised inside an event is carried to
	// the caller.
	comch_endpoint a{config(unique_name("raise")),
			 {[](comch_endpoint *, uint32_t) { KOVA_THROW(KOVA_ERROR_NO_MEMORY, "owner refused"); },
			  [](comch_endpoint *, uint32_t) {}},
			 dev, nullptr};
	// Waits only for a connection, not for the running state.
	ASSERT_TRUE(poll_until([&] { a.poll(); return !a.get_connections().empty(); }));
	// Called as the SDK event would be, it holds the owner's exception instead of throwing through
	// the callback.
	comch_endpoint::new_consumer_cb(nullptr, a.get_connections()[0], 5); // does not throw
	// The next poll raises the held error with its code and text, and a poll after that raises
	// nothing, so each held error is raised once.
	EXPECT_KOVA_THROW(a.poll(), KOVA_ERROR_NO_MEMORY, "owner refused");
	EXPECT_NO_THROW(a.poll());

	testing::internal::CaptureStderr();
	// The endpoint is passed as the task's context user data (third argument); the handler prints
	// one fixed line to stderr.
	comch_endpoint::on_task_send_error(nullptr, kova_data{}, kova_data{.ptr = &a});
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "on_task_send_error failed\n");
	EXPECT_THROW(a.poll(), kova::exception) << "the failed send is reported, the process goes on";
}

struct construction_case {
	const char *forced;      // the SDK call that fails
	// The text the constructor's exception must hold.
	const char *text;
	// Whether the client already existed when the forced call failed; if so it must be destroyed
	// exactly once, and otherwise never.
	bool client_made;
	// Whether the endpoint's own progress engine already existed when the forced call failed; same
	// rule as the client.
	bool engine_made;
};

class comch_endpoint_construction : public comch_endpoint_test,
				    public ::testing::WithParamInterface<construction_case> {};

TEST_P(comch_endpoint_construction, a_failing_step_throws_and_leaves_no_client_or_engine)
{
	construction_case const &c = GetParam();
	comch_endpoint::configuration cfg = config(unique_name("construct"));
	// Nonzero sizes make the constructor call the two setters, so forcing either one to fail has
	// an effect.
	cfg.max_msg_size = 1024;
	cfg.recv_queue_size = 16;
	consumer_ids ids;
	// Tracing starts before the forced failure, so every SDK call of the construction is logged.
	kova_test_trace_enable(1);
	kova_test_force_result(c.forced, KOVA_ERROR_DRIVER, 1);
	EXPECT_KOVA_THROW(comch_endpoint(cfg, recording(ids), dev, nullptr), KOVA_ERROR_DRIVER, c.text);
	std::string const trace = read_trace();
	// count_of matches whole trace lines, so each destroy is counted once and a longer name
	// holding these words does not count.
	EXPECT_EQ(count_of(trace, "kova_comch_client_destroy"), c.client_made ? 1U : 0U) << trace;
	EXPECT_EQ(count_of(trace, "kova_pe_destroy"), c.engine_made ? 1U : 0U) << trace;
}

// Listed in the constructor's order: the client first, then the engine, then the settings, the
// engine connection and the start. A failing engine creation leaves only the client made; each
// later failure leaves both. Each forced name appears once here, so it serves as the test name.
INSTANTIATE_TEST_SUITE_P(
	comch_endpoint_test, comch_endpoint_construction,
	::testing::Values(
		construction_case{"kova_comch_client_create", "Unable to create comch client connection", false, false},
		construction_case{"kova_pe_create", "Unable to create kova progress engine", true, false},
		construction_case{"kova_comch_client_task_send_set_conf", "Unable to set comch send task conf", true, true},
		construction_case{"kova_comch_client_event_msg_recv_register", "Unable to set msg recv event callback", true,
				  true},
		construction_case{"kova_comch_client_event_consumer_register", "Unable to set consumer event callback",
				  true, true},
		construction_case{"kova_comch_client_set_max_msg_size", "Unable to set max msg size", true, true},
		construction_case{"kova_comch_client_set_recv_queue_size", "Unable to set recv queue size", true, true},
		construction_case{"kova_ctx_set_state_changed_cb", "Unable to set ctx state change event callback", true,
				  true},
		construction_case{"kova_pe_connect_ctx", "Unable to connect pe to endpoint ctx", true, true},
		construction_case{"kova_ctx_start", "Unable to start endpoint ctx", true, true}),
	[](const ::testing::TestParamInfo<construction_case> &info) { return std::string{info.param.forced}; });

// The stand-in's reason follows the failure's own text.
TEST_F(comch_endpoint_test, a_refused_name_or_place_is_explained_after_the_failure)
{
	kova::test::temporary_directory const scratch_owner{"kq_ep_place_"};
	std::string const scratch = scratch_owner.path().string();
	std::string const place = scratch + "/place";
	// The meeting place is a symbolic link to the scratch directory.
	ASSERT_EQ(::symlink(scratch.c_str(), place.c_str()), 0);
	// Held in an optional so the place can be ended before the link is removed.
	std::optional<kova::test::scoped_comch_place> chosen{std::in_place, place};
	consumer_ids ids;
	// A name holding '/' is refused at the client's creation; the reason comes after the failure's
	// own text.
	EXPECT_KOVA_THROW(comch_endpoint(config("kq_ep/x"), recording(ids), dev, nullptr), KOVA_ERROR_INVALID_VALUE,
			  "Unable to create comch client connection: comch server name \"kq_ep/x\" refused: a name may "
			  "not hold '/' nor be \".\" or \"..\"");
	// A linked place is refused only at the start, with the place's path and its environment
	// variable named in the reason.
	EXPECT_KOVA_THROW(comch_endpoint(config(unique_name("link")), recording(ids), dev, nullptr),
			  KOVA_ERROR_IO_FAILED,
			  "Unable to start endpoint ctx: comch meeting place \"" + place +
				  "\" (KOVA_COMCH_DIR) refused: a symbolic link");
	chosen.reset();
	EXPECT_EQ(::unlink(place.c_str()), 0);
	// rmdir succeeds only on an empty directory, which shows the refused start made nothing inside
	// the target.
	EXPECT_EQ(::rmdir(scratch.c_str()), 0) << "something was made through the link";
}

// The reason is the calling thread's (the companion makes every endpoint on its request thread): a
// later failure with no reason of its own, of the client's creation or of its start, is not
// explained by an earlier refusal.
TEST_F(comch_endpoint_test, a_later_failure_is_not_explained_by_an_earlier_refusal)
{
	kova::test::temporary_directory const scratch_owner{"kq_ep_later_"};
	std::string const scratch = scratch_owner.path().string();
	// A relative place: refused before anything is made.
	std::string const relative = "kq_ep_relative_" + scratch.substr(scratch.rfind('/') + 1);
	struct refusal {
		// The label SCOPED_TRACE shows.
		const char *what;
		const char *place; // KOVA_COMCH_DIR while the refused endpoint is made; null: the program's own
		const char *name;  // null: a fresh one
		// The code the refusal must carry.
		kova_error code;
	};
	struct later_failure {
		const char *what;
		// Plants the failure just before the later construction, after the refusal has happened.
		std::function<void()> plant;
		kova_error code;
		// The exact text expected: the bare message with no reason after it.
		const char *text;
	};
	std::vector<refusal> const refusals{
		{"a refused name", nullptr, "kq_ep/x", KOVA_ERROR_INVALID_VALUE},
		{"a refused place", relative.c_str(), nullptr, KOVA_ERROR_IO_FAILED},
	};
	std::vector<later_failure> const later{
		{"the creation forced to fail",
		 [] { kova_test_force_result("kova_comch_client_create", KOVA_ERROR_DRIVER, 1); }, KOVA_ERROR_DRIVER,
		 "Unable to create comch client connection"},
		{"a device without the channel",
		 [] { kova_test_override_capability("kova_comch_cap_client_is_supported", KOVA_ERROR_NOT_SUPPORTED, 0); },
		 KOVA_ERROR_NOT_SUPPORTED, "Unable to create comch client connection"},
		{"the start forced to fail", [] { kova_test_force_result("kova_ctx_start", KOVA_ERROR_DRIVER, 1); },
		 KOVA_ERROR_DRIVER, "Unable to start endpoint ctx"},
	};
	consumer_ids ids;
	// Each refusal is paired with each later failure, giving six runs.
	for (auto const &r : refusals) {
		for (auto const &l : later) {
			SCOPED_TRACE(std::string{r.what} + ", then " + l.what);
			{
				// The place lasts only for this block, so the later endpoint uses the program's
				// own place.
				std::optional<kova::test::scoped_comch_place> chosen;
				if (r.place != nullptr)
					chosen.emplace(r.place);
				std::string const refused_name = r.name != nullptr ? r.name : unique_name("refused");
				kova::exception const refused = kova::test::thrown_by(
					[&] { comch_endpoint(config(refused_name), recording(ids), dev, nullptr); });
				EXPECT_EQ(refused.code(), r.code);
				// Checks that the refusal really carried a reason, so the later check has an
				// earlier reason it must not reuse.
				EXPECT_NE(std::string{refused.what()}.find("refused: "), std::string::npos) << refused.what();
			}
			l.plant();
			EXPECT_KOVA_THROW(comch_endpoint(config(unique_name("later")), recording(ids), dev, nullptr), l.code,
					  l.text);
			// Clears the planted failure or capability override before the next pair.
			kova_test_reset();
		}
	}
	// The scratch directory only lends its unique name, so it must still be empty.
	EXPECT_EQ(::rmdir(scratch.c_str()), 0);
}

TEST_F(comch_endpoint_test, arguments_are_checked_before_anything_is_built)
{
	consumer_ids ids;
	kova_test_trace_enable(1);
	// Each call has exactly one bad argument: an empty name, then a null device, then empty
	// callbacks.
	EXPECT_KOVA_THROW(comch_endpoint(config(""), recording(ids), dev, nullptr), KOVA_ERROR_INVALID_VALUE,
			  "Empty server name is invalid");
	EXPECT_KOVA_THROW(comch_endpoint(config("kq_ep_x"), recording(ids), nullptr, nullptr), KOVA_ERROR_INVALID_VALUE,
			  "device is required");
	EXPECT_KOVA_THROW(comch_endpoint(config("kq_ep_x"), {}, dev, nullptr), KOVA_ERROR_INVALID_VALUE,
			  "Callbacks must be specified");
	std::string const trace = read_trace();
	// Creations and destroys must balance, which covers the case where no client is made at all.
	EXPECT_EQ(count_of(trace, "kova_comch_client_create"), count_of(trace, "kova_comch_client_destroy")) << trace;
	EXPECT_EQ(trace.find("kova_comch_client_set_max_msg_size"), std::string::npos) << "0 keeps the SDK's default";
	// Nor is the queue size set when the arguments are refused.
	EXPECT_EQ(trace.find("kova_comch_client_set_recv_queue_size"), std::string::npos);
}

struct consumer_construction_case {
	const char *forced;
	const char *text;
	// Whether the consumer (or the producer) was made before the failure, so it must be destroyed
	// exactly once.
	bool consumer_made;
	bool producer = false; // the producer's construction instead of the consumer's
};

class comch_consumer_construction : public comch_endpoint_test,
				    public ::testing::WithParamInterface<consumer_construction_case> {};

TEST_P(comch_consumer_construction, a_failing_step_throws_and_leaves_no_consumer_or_producer)
{
	consumer_ids ids;
	// The consumer and producer need a live connection, so the endpoint must be running first.
	auto a = running_endpoint(unique_name("consumer"), ids);
	consumer_construction_case const &c = GetParam();
	kova_test_trace_enable(1);
	kova_test_force_result(c.forced, KOVA_ERROR_DRIVER, 1);
	// The producer branch returns early, so the consumer check below runs only for consumer cases.
	if (c.producer) {
		EXPECT_KOVA_THROW(comch_producer({4, 0, 64}, {ignore, ignore}, owner, data_pe.get(), a->get_connections()[0]),
				  KOVA_ERROR_DRIVER, c.text);
		EXPECT_EQ(count_of(read_trace(), "kova_comch_producer_destroy"), c.consumer_made ? 1U : 0U);
		return;
	}
	EXPECT_KOVA_THROW(comch_consumer({4, 0, 64}, {ignore, ignore}, owner, data_pe.get(), a->get_connections()[0],
					 nullptr),
			  KOVA_ERROR_DRIVER, c.text);
	EXPECT_EQ(count_of(read_trace(), "kova_comch_consumer_destroy"), c.consumer_made ? 1U : 0U);
}

// kova_pe_connect_ctx and kova_ctx_start appear for both the consumer and the producer, so the
// name generator adds a prefix to keep the generated names distinct.
INSTANTIATE_TEST_SUITE_P(
	comch_endpoint_test, comch_consumer_construction,
	::testing::Values(consumer_construction_case{"kova_comch_consumer_create", "Unable to create consumer", false},
			  consumer_construction_case{"kova_comch_consumer_task_post_recv_set_conf",
						     "Unable to set consumer send task conf", true},
			  consumer_construction_case{"kova_pe_connect_ctx", "Unable to connect pe to consumer", true},
			  consumer_construction_case{"kova_ctx_start", "Unable to start consumer", true},
			  consumer_construction_case{"kova_comch_producer_create", "Unable to create producer", false, true},
			  consumer_construction_case{"kova_comch_producer_task_send_set_conf",
						     "Unable to set producer send task conf", true, true},
			  consumer_construction_case{"kova_pe_connect_ctx", "Unable to connect pe to producer", true, true},
			  consumer_construction_case{"kova_ctx_start", "Unable to start producer", true, true}),
	[](const ::testing::TestParamInfo<consumer_construction_case> &info) {
		return std::string{info.param.producer ? "producer_" : "consumer_"} + info.param.forced;
	});

TEST_F(comch_endpoint_test, consumer_and_producer_check_their_arguments)
{
	consumer_ids ids;
	auto a = running_endpoint(unique_name("args"), ids);
	kova_comch_connection *connection = a->get_connections()[0];
	// Each call has exactly one null argument while the others are valid, so each message names
	// that one argument.
	EXPECT_KOVA_THROW(comch_consumer({1, 0, 0}, {ignore, ignore}, kova_data{}, data_pe.get(), connection, nullptr),
			  KOVA_ERROR_INVALID_VALUE, "ctx_user_data must not be null");
	EXPECT_KOVA_THROW(comch_consumer({1, 0, 0}, {ignore, ignore}, owner, nullptr, connection, nullptr),
			  KOVA_ERROR_INVALID_VALUE, "ext_pe must not be null");
	EXPECT_KOVA_THROW(comch_consumer({1, 0, 0}, {ignore, ignore}, owner, data_pe.get(), nullptr, nullptr),
			  KOVA_ERROR_INVALID_VALUE, "ext_connection must not be null");
	EXPECT_KOVA_THROW(comch_producer({1, 0, 0}, {ignore, ignore}, kova_data{}, data_pe.get(), connection),
			  KOVA_ERROR_INVALID_VALUE, "ctx_user_data must not be null");
	EXPECT_KOVA_THROW(comch_producer({1, 0, 0}, {ignore, ignore}, owner, nullptr, connection),
			  KOVA_ERROR_INVALID_VALUE, "ext_pe must not be null");
	EXPECT_KOVA_THROW(comch_producer({1, 0, 0}, {ignore, ignore}, owner, data_pe.get(), nullptr),
			  KOVA_ERROR_INVALID_VALUE, "ext_connection must not be null");
}

TEST_F(comch_endpoint_test, tasks_in_flight_stay_listed_until_the_stopped_consumer_delivered_them)
{
	consumer_ids ids;
	auto a = running_endpoint(unique_name("tasks"), ids);
	auto consumer = std::make_unique<comch_consumer>(comch_consumer::configuration{2, 0, 64},
							 comch_consumer::callbacks{ignore, ignore}, owner, data_pe.get(),
							 a->get_connections()[0], nullptr);
	// The consumer's context is connected to data_pe, so only progressing that engine advances its
	// start; the endpoint is polled as well to keep the channel served.
	ASSERT_TRUE(poll_until([&] { a->poll(); kova_pe_progress(data_pe.get()); return is_context_running(consumer->get_kova_ctx()); }));
	// 128 bytes split into two 64-byte buffers, at offset 0 and at offset 64.
	std::vector<uint8_t> region(128);
	kova_mmap *mmap = nullptr;
	ASSERT_EQ(kova_mmap_create(&mmap), KOVA_SUCCESS);
	kova_mmap_add_dev(mmap, dev);
	kova_mmap_set_memrange(mmap, region.data(), region.size());
	ASSERT_EQ(kova_mmap_start(mmap), KOVA_SUCCESS);
	auto inventory = make_inventory(2);
	kova_buf *first = get_buffer(inventory.get(), mmap, reinterpret_cast<char *>(region.data()), 64);
	kova_buf *second = get_buffer(inventory.get(), mmap, reinterpret_cast<char *>(region.data()) + 64, 64);
	// Only the first task is submitted; the second stays idle.
	kova_task *posted = kova_comch_consumer_task_post_recv_as_task(consumer->create_task(first, owner));
	consumer->create_task(second, owner);
	ASSERT_EQ(kova_task_submit(posted), KOVA_SUCCESS);
	// A submitted task cannot be freed while in flight.
	EXPECT_EQ(kova_task_free(posted), KOVA_ERROR_BAD_STATE) << "in flight";
	consumer->destroy_all_tasks();
	uint32_t configured = 0, allocated = 0;
	// Reads how many tasks the consumer's context has configured and allocated after the idle one
	// was destroyed.
	kova_test_ctx_get_num_tasks(consumer->get_kova_ctx(), &configured, &allocated);
	EXPECT_EQ(allocated, 1U) << "the idle task is freed, the posted one stays listed";
	consumer.reset(); // stops, flushes the posted task and frees it
	// The buffers are released only after the consumer has flushed and freed the task that held
	// the first one.
	kova_buf_dec_refcount(first, nullptr);
	kova_buf_dec_refcount(second, nullptr);
	// The inventory and mmap go last, after every buffer taken from them is released.
	inventory.reset();
	kova_mmap_destroy(mmap);
}

// Set-up chains.

class comch_activity_test : public comch_endpoint_test {
protected:
	// Fills in the sequence, the data engine and the remote-consumer id, which points at the
	// fixture's remote. Each test sets the endpoint itself.
	comch_async_context context_with(recorded_sequence &sequence)
	{
		comch_async_context context;
		context.sequence = &sequence;
		context.pe = data_pe.get();
		context.remote_consumer_id = &remote;
		return context;
	}
	uint32_t remote = 0;
};

TEST_F(comch_activity_test, chains_default_to_the_connection_wait_and_to_success)
{
	recorded_sequence sequence;
	comch_async_context context = context_with(sequence);
	consumer_ids ids;
	context.endpoint = running_endpoint(unique_name("chain"), ids);

	wait_for_endpoint_context_running running{&context};
	running.start();
	// With the endpoint already running, the first progress finishes, and with no next name given
	// it selects the connection wait.
	EXPECT_TRUE(running.progress(sequence));
	EXPECT_EQ(sequence.next, (std::vector<std::string>{"wait_for_endpoint_connection"}));

	// No next name is given, so finishing reports success instead of selecting an activity.
	create_consumer_activity consumer{&context, {4, 0, 64}, {ignore, ignore}, owner, nullptr};
	consumer.start();
	// start makes the consumer at once and publishes its context through the shared context.
	EXPECT_EQ(context.consumer_ctx, context.consumer->get_kova_ctx());
	EXPECT_TRUE(poll_until([&] { return consumer.progress(sequence); }));
	EXPECT_EQ(sequence.successes, 1);
	EXPECT_TRUE(sequence.failures.empty());

	// The teardown takes the endpoint by pointer but takes over the consumer; with no producer
	// there is nothing to wait for.
	destroy_local_worker_activity teardown{context.endpoint.get(), std::move(context.consumer), nullptr};
	teardown.start();
	EXPECT_TRUE(teardown.progress(sequence)) << "no producer: done at once";
	EXPECT_EQ(sequence.successes, 2);
}

TEST_F(comch_activity_test, a_consumer_needs_exactly_one_connection)
{
	recorded_sequence sequence;
	comch_async_context context = context_with(sequence);
	consumer_ids ids;
	// No endpoint has been set, so there is no connection at all.
	create_consumer_activity without{&context, "next", {4, 0, 64}, {ignore, ignore}, owner, nullptr};
	EXPECT_KOVA_THROW(without.start(), KOVA_ERROR_UNEXPECTED, "Cannot create consumer without a kova_comch connection");

	std::string const name = unique_name("two");
	context.endpoint = running_endpoint(name, ids);
	consumer_ids other_ids;
	auto other = running_endpoint(name, other_ids);
	// The other client's connection, reported to this endpoint, makes two.
	ASSERT_EQ(context.endpoint->get_connections().size(), 1U);
	// The other endpoint's context user data is pointed at this endpoint for one event. That adds
	// the other client's connection here, since a connection finds its endpoint through that user
	// data.
	kova_ctx *other_ctx = other->get_kova_ctx();
	kova_ctx_set_user_data(other_ctx, kova_data{.ptr = context.endpoint.get()});
	comch_endpoint::on_event_received(nullptr, nullptr, 0, other->get_connections()[0]);
	// The user data is restored so the other endpoint's later events go back to it.
	kova_ctx_set_user_data(other_ctx, kova_data{.ptr = other.get()});
	ASSERT_EQ(context.endpoint->get_connections().size(), 2U);
	create_consumer_activity two{&context, "next", {4, 0, 64}, {ignore, ignore}, owner, nullptr};
	// Two connections are refused with the same text as none: both the consumer and the producer
	// need exactly one.
	EXPECT_KOVA_THROW(two.start(), KOVA_ERROR_UNEXPECTED, "Cannot create consumer without a kova_comch connection");
	create_producer_activity producer{&context, "next", {4, 0, 64}, {ignore, ignore}, owner};
	EXPECT_KOVA_THROW(producer.start(), KOVA_ERROR_UNEXPECTED, "Cannot create producer without a kova_comch connection");
	// A failed start leaves no consumer behind.
	EXPECT_EQ(context.consumer, nullptr);
}

TEST_F(comch_activity_test, a_producer_finishes_within_one_poll_after_the_peers_consumer_starts)
{
	std::string const name = unique_name("producer");
	recorded_sequence sequence;
	comch_async_context context = context_with(sequence);
	consumer_ids ids;
	// These callbacks write the fixture's remote, which the producer activity reads through the
	// context.
	context.endpoint = std::make_unique<comch_endpoint>(
		config(name), comch_endpoint::callbacks{[this](comch_endpoint *, uint32_t id) { remote = id; },
							 [this](comch_endpoint *, uint32_t id) {
								 if (remote == id)
									 remote = 0;
							 }},
		dev, nullptr);
	ASSERT_TRUE(poll_until([&] { context.endpoint->poll(); return !context.endpoint->get_connections().empty(); }));
	create_producer_activity producer{&context, "finalize", {4, 0, 64}, {ignore, ignore}, owner};
	producer.start();
	// With no remote consumer announced, every progress call stays unfinished.
	for (int i = 0; i < 100; ++i)
		EXPECT_FALSE(producer.progress(sequence)) << "no consumer announced yet";

	consumer_ids peer_ids;
	auto peer = running_endpoint(name, peer_ids);
	auto peer_pe = make_pe();
	comch_consumer consumer{{4, 0, 64}, {ignore, ignore}, owner, peer_pe.get(), peer->get_connections()[0], nullptr};
	// Only the peer's engine is progressed, so this endpoint hears nothing until the producer's
	// next progress.
	ASSERT_TRUE(poll_until([&] { kova_pe_progress(peer_pe.get()); return is_context_running(consumer.get_kova_ctx()); }));
	// Nothing else polls this endpoint in between, so this single call both takes in the
	// announcement and finishes.
	EXPECT_TRUE(producer.progress(sequence));
	EXPECT_EQ(sequence.next, (std::vector<std::string>{"finalize"}));
	EXPECT_NE(remote, 0U);
	// The producer is destroyed here, while the endpoint and data engine it uses still exist.
	context.producer.reset();
}

TEST_F(comch_activity_test, an_api_message_while_waiting_for_the_connection_fails_the_sequence_with_22)
{
	async::sequence sequence{30};
	comch_async_context context;
	context.sequence = &sequence;
	context.pe = data_pe.get();
	sequence.register_activity("wait_for_endpoint_connection",
				   std::make_unique<wait_for_endpoint_connection>(&context, "next"));
	sequence.start("wait_for_endpoint_connection");
	companion::api::message_buffer const message;
	// The API message arrives while the activity waits for a connection it will never get.
	sequence.on_api_message(message);
	// The first poll still reports in progress, so the failure shows on a later poll.
	EXPECT_EQ(sequence.poll(), async::poll_result::in_progress);
	poll_until([&] { return sequence.poll() != async::poll_result::in_progress; });
	// Once failed, the sequence keeps reporting failure.
	EXPECT_EQ(sequence.poll(), async::poll_result::has_failed);
	ASSERT_EQ(sequence.get_errors().size(), 1U);
	EXPECT_EQ(sequence.get_errors()[0].code, KOVA_ERROR_UNEXPECTED);
	// The message names the failing activity, then the error text with the message described.
	EXPECT_EQ(sequence.get_errors()[0].message,
		  "Failed during: wait_for_endpoint_connection. message: Unexpected API message: " +
			  companion::api::describe_message(message));
}

TEST_F(comch_activity_test, the_endpoint_teardown_ends_promptly_when_the_peer_leaves_and_at_the_bound_otherwise)
{
	std::string const name = unique_name("teardown");
	consumer_ids ids, peer_ids;
	auto endpoint = running_endpoint(name, ids);
	auto peer = running_endpoint(name, peer_ids);
	ASSERT_EQ(endpoint->get_connections().size(), 1U);
	recorded_sequence sequence;
	{
		// The teardown takes over the endpoint, which is destroyed along with the activity at the
		// end of this block.
		destroy_comch_endpoint_activity teardown{std::move(endpoint)};
		teardown.start();
		// With the peer still connected, the first progress cannot finish.
		EXPECT_FALSE(teardown.progress(sequence));
		peer.reset();
		auto const began = std::chrono::steady_clock::now();
		// The 8 s limit leaves room beyond the 5 s bound, so only the timing check below separates
		// a prompt end from a timed-out one.
		EXPECT_TRUE(poll_until([&] { return teardown.progress(sequence); }, 8000));
		// Well below the 5 s bound the lonely endpoint waits below.
		EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds{4});
		// A prompt end still counts as a success of the sequence.
		EXPECT_EQ(sequence.successes, 1);
	}

	std::string const lonely = unique_name("lonely");
	auto stays = running_endpoint(lonely, ids);
	auto never_leaves = running_endpoint(lonely, peer_ids);
	destroy_comch_endpoint_activity teardown{std::move(stays), "after"};
	teardown.start();
	auto const began = std::chrono::steady_clock::now();
	testing::internal::CaptureStdout();
	// The peer is polled so it stays connected and never releases, which forces the teardown to
	// wait out its bound.
	bool const done = poll_until([&] { never_leaves->poll(); return teardown.progress(sequence); }, 8000);
	std::string const printed = testing::internal::GetCapturedStdout();
	auto const took = std::chrono::steady_clock::now() - began;
	EXPECT_TRUE(done);
	// At least 4.9 s and under 7 s: the 5 s bound with a little slack on each side.
	EXPECT_GE(took, std::chrono::milliseconds{4900});
	EXPECT_LT(took, std::chrono::seconds{7});
	EXPECT_NE(printed.find("did not release"), std::string::npos) << printed;
	// After the timeout the teardown still moves on to the activity it was given.
	EXPECT_EQ(sequence.next, (std::vector<std::string>{"after"}));
}

} // namespace
} // namespace kova::bench::utility
