// The memory a with-data request takes in the companion, read from the process's own RSS: while
// the regions are built, and after they are destroyed.
#include "companion/api/tcp_connection.hpp"
#include "companion/runtime_state.hpp"
#include "companion/service_loop.hpp"
#include "companion_api/protocol_test_support.hpp"

#include <gtest/gtest.h>

#include <kova/test_control.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
using kova::bench::utility::span;
using clock = std::chrono::steady_clock;

constexpr uint64_t region_size = 256 * 1024;
constexpr uint64_t region_count = 256;
constexpr uint64_t data_size = region_size * region_count;

// For a request of data_size bytes to pass through loopback a piece at a time and be served, and
// for its reply: a second on an idle machine. The limit only ends a transfer that would never end.
constexpr std::chrono::seconds transfer_limit{120};

uint64_t resident_bytes()
{
	std::ifstream statm{"/proc/self/statm"};
	uint64_t size = 0;
	uint64_t resident = 0;
	statm >> size >> resident;
	return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The highest RSS since the last reset (VmHWM), in bytes.
uint64_t peak_resident_bytes()
{
	std::ifstream status{"/proc/self/status"};
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmHWM:", 0) == 0)
			return std::stoull(line.substr(6)) * 1024;
	}
	return 0;
}

bool reset_peak()
{
	std::ofstream clear{"/proc/self/clear_refs"};
	clear << "5";
	clear.flush();
	return clear.good();
}

// Writes the bytes by the deadline, leaving the processor to the reader while the socket is full.
void write_all(kova::bench::utility::tcp_socket &socket, span<char const> data, clock::time_point deadline)
{
	while (!data.empty()) {
		std::size_t const written = socket.write(data);
		data = data.subspan(written);
		if (written != 0)
			continue;
		if (clock::now() > deadline)
			throw std::runtime_error{"the companion took no more of the request within " +
						 std::to_string(transfer_limit.count()) + " s"};
		std::this_thread::sleep_for(std::chrono::microseconds{100});
	}
}

void write_u64(kova::bench::utility::tcp_socket &socket, uint64_t value, clock::time_point deadline)
{
	char bytes[8];
	for (int i = 0; i != 8; ++i)
		bytes[i] = static_cast<char>(value >> (56 - 8 * i));
	write_all(socket, span<char const>{bytes, 8}, deadline);
}

// Writes a with-data request of region_count regions of region_size bytes, generated piece by
// piece so that the writer holds none of it.
void stream_request(kova::bench::utility::tcp_socket &socket, uint64_t id, clock::time_point deadline)
{
	uint64_t const frame_size = api::message_header_size + 8 + region_count * (8 + region_size);
	write_all(socket,
		  span<char const>{api::test::header(1, 24, v1::create_remote_mmaps_with_data_request::type_id, id,
						     static_cast<uint32_t>(frame_size))},
		  deadline);
	write_u64(socket, region_count, deadline);
	std::vector<char> piece(64 * 1024);
	for (uint64_t r = 0; r != region_count; ++r) {
		write_u64(socket, region_size, deadline);
		for (uint64_t at = 0; at < region_size; at += piece.size()) {
			std::fill(piece.begin(), piece.end(), static_cast<char>('a' + (r + at / piece.size()) % 26));
			write_all(socket, span<char const>{piece}, deadline);
		}
	}
}

// The reply to a request, by the deadline.
api::message_buffer read_reply(kova::bench::utility::tcp_socket &socket, clock::time_point deadline)
{
	std::vector<char> data;
	char chunk[4096];
	for (;;) {
		uint32_t const expected = api::get_expected_content_size(span<char const>{data});
		if (expected != 0 && data.size() >= expected) {
			data.resize(expected);
			return api::message_buffer{std::move(data)};
		}
		auto const got = socket.read(span<char>{chunk});
		data.insert(data.end(), got.begin(), got.end());
		if (!got.empty())
			continue;
		if (clock::now() > deadline)
			throw std::runtime_error{"no reply from the companion within " + std::to_string(transfer_limit.count()) +
						 " s"};
		std::this_thread::sleep_for(std::chrono::milliseconds{1});
	}
}

// Runs the call when the scope ends.
class at_scope_end {
public:
	explicit at_scope_end(std::function<void()> call) : m_call{std::move(call)} {}
	~at_scope_end() { m_call(); }
	at_scope_end(const at_scope_end &) = delete;
	at_scope_end &operator=(const at_scope_end &) = delete;

private:
	std::function<void()> m_call;
};

class region_memory : public ::testing::Test {
protected:
	void SetUp() override
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		GTEST_SKIP() << "a sanitizer's allocator holds freed memory back";
#endif
		kova_test_reset();
		state.open_device_and_representor("0000:03:00.0", {});
		api::test::socket_pair pair = api::test::make_socket_pair();
		peer = std::move(pair.far);
		link = std::make_unique<api::impl::tcp_connection>(std::move(pair.near), transfer_limit.count(),
								   uint64_t{1} << 31);
	}

	void TearDown() override
	{
		if (link)
			link->disconnect(false);
	}

	// Serves one with-data request and one destroy request, as the request loop does.
	void create_and_destroy(uint64_t id, uint64_t *peak_during_create, uint64_t *after_create, uint64_t *after_destroy)
	{
		// The benchmark's side: a failure there fails the test, and closes its end so that the
		// serving side stops waiting for it.
		std::thread writer{[this, id] {
			try {
				stream_request(peer, id, clock::now() + transfer_limit);
				replies.push_back(read_reply(peer, clock::now() + transfer_limit));
				auto const destroy = api::test::encoded(v1::destroy_remote_mmaps_request{id + 1});
				write_all(peer, span<char const>{destroy.get_content()}, clock::now() + transfer_limit);
				replies.push_back(read_reply(peer, clock::now() + transfer_limit));
			} catch (const std::exception &e) {
				ADD_FAILURE() << "the benchmark's side of request " << id << ": " << e.what();
				peer.close();
			}
		}};
		// Leaving early, the serving side closes its end first: the writer then stops at once.
		at_scope_end const join_writer{[this, &writer] {
			if (!writer.joinable())
				return;
			link->disconnect(false);
			writer.join();
		}};
		if (peak_during_create != nullptr)
			reset_peak();
		ASSERT_TRUE(serve_one()) << "no request " << id << " within " << transfer_limit.count() << " s";
		ASSERT_EQ(state.get_mmap_count(), region_count);
		EXPECT_EQ(static_cast<char>(state.get_buffer(region_count - 1).data()[region_size - 1]),
			  static_cast<char>('a' + (region_count - 1 + (region_size - 1) / (64 * 1024)) % 26));
		if (peak_during_create != nullptr)
			*peak_during_create = peak_resident_bytes();
		if (after_create != nullptr)
			*after_create = resident_bytes();
		// Something made after the regions outlives them, as a worker or a later request may.
		auto const later = std::make_unique<std::vector<char>>(region_size - 4096, 'l');
		ASSERT_TRUE(serve_one()) << "no request " << id + 1 << " within " << transfer_limit.count() << " s";
		if (after_destroy != nullptr)
			*after_destroy = resident_bytes();
		writer.join();
	}

	// False when no request arrived in time.
	bool serve_one()
	{
		auto const deadline = clock::now() + transfer_limit;
		while (!link->receive(buffer)) {
			if (clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds{1});
		}
		kova::bench::companion::handle_v1_request(*link, state, buffer,
							   kova::bench::companion::worker::shipped_worker_types());
		return true;
	}

	kova::bench::companion::runtime_state state;
	kova::bench::utility::tcp_socket peer;
	std::unique_ptr<api::impl::tcp_connection> link;
	api::message_buffer buffer;
	std::vector<api::message_buffer> replies;
};

TEST_F(region_memory, a_with_data_request_holds_its_frame_and_its_regions_and_gives_both_back)
{
	// Two rounds first, as a sweep runs many. Freeing the first round's regions raises the allocator's
	// mapping threshold, so the second round's regions come from its heap, and the room they leave
	// there can take the next frame, below the regions made after it; earlier tests in the process
	// may have raised the threshold already.
	for (uint64_t const id : {2, 4}) {
		create_and_destroy(id, nullptr, nullptr, nullptr);
		if (HasFailure())
			return;
	}
	uint64_t const baseline = resident_bytes();
	uint64_t peak = 0;
	uint64_t created = 0;
	uint64_t after = 0;
	create_and_destroy(6, &peak, &created, &after);
	ASSERT_EQ(replies.size(), 6u);
	EXPECT_TRUE(v1::is_a<v1::create_remote_mmaps_response>(replies[4]));
	EXPECT_TRUE(v1::is_a<v1::destroy_remote_mmaps_response>(replies[5]));

	// Once answered, the request holds its regions only: the frame is gone.
	EXPECT_LT(created, baseline + data_size * 9 / 8) << "baseline " << baseline << ", created " << created;
	// Back near where it was: at most an eighth of the data stays.
	EXPECT_LT(after, baseline + data_size / 8) << "baseline " << baseline << ", after " << after;
	// Built from the frame with no copy between: the frame and the regions, and a little more.
	if (peak != 0) {
		EXPECT_LT(peak, baseline + data_size * 5 / 2) << "baseline " << baseline << ", peak " << peak;
	}
}

} // namespace
