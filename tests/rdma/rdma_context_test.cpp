// The RDMA context over the stand-in library: settings, pools, connection and task ownership.
#include "utility/rdma_common.hpp"

#include "rdma_fixture.hpp"

#include <kova/ctx.h>
#include <kova/error.h>
#include <kova/mtu.h>
#include <kova/pe.h>
#include <kova/task.h>
#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace kova::bench::rdma_test {
namespace {

using utility::rdma_context;

// Builds a configuration from positional arguments whose order differs from the fields: mtu comes
// before recv_queue_size, so cfg(4096, 4, 2u, {}, 2K, 77u) gives GID index 2, no explicit send
// queue size, MTU 2K and receive queue 77. Any optional left empty is a setting the context must
// not apply.
rdma_context::configuration cfg(uint32_t buffer_size, uint32_t task_count, kova::optional<uint32_t> gid_index = {},
			       kova::optional<uint32_t> send_queue_size = {}, kova::optional<uint32_t> mtu = {},
			       kova::optional<uint32_t> recv_queue_size = {})
{
	rdma_context::configuration value;
	value.buffer_size = buffer_size;
	value.task_count = task_count;
	value.gid_index = gid_index;
	value.send_queue_size = send_queue_size;
	value.recv_queue_size = recv_queue_size;
	value.mtu = mtu;
	return value;
}

// Serves as both the success and the error callback. It appends the task's status to the vector
// carried as the context's user data, which make points at m_statuses, so the vector holds
// completions in the order they were delivered, across every context the fixture built.
void record_status(kova_task *task, kova_data /*task_user_data*/, kova_data ctx_user_data)
{
	static_cast<std::vector<kova_error> *>(ctx_user_data.ptr)->push_back(kova_task_get_status(task));
}

class rdma_context_test : public rdma_fixture {
protected:
	void SetUp() override
	{
		rdma_fixture::SetUp();
		m_pe = utility::make_pe();
	}

	// Each context built here uses the fixture's device and reports into m_statuses. Passing a PE
	// lets a second context, the peer in the connection test, be progressed apart from m_pe.
	std::unique_ptr<rdma_context> make(rdma_context::configuration cfg, kova_pe *pe = nullptr)
	{
		return std::make_unique<rdma_context>(cfg, kova_data{.ptr = &m_statuses}, m_dev,
						      pe != nullptr ? pe : m_pe.get());
	}

	// Reads the size back through the RDMA API rather than from the configuration, so the test
	// sees what the context actually applied. A failing call is recorded as a test failure and 0
	// is returned.
	uint32_t send_queue_size(const rdma_context &ctx)
	{
		uint32_t size = 0;
		EXPECT_EQ(dl::kova_rdma_api::singleton()->kova_rdma_get_send_queue_size(ctx.get_kova_rdma_obj(), &size),
			  KOVA_SUCCESS);
		return size;
	}

	// The configured count is discarded; the allocated count is the number of tasks the underlying
	// ctx still holds, which shows which tasks destroy_all_tasks released.
	uint32_t allocated_tasks(const rdma_context &ctx)
	{
		uint32_t configured = 0;
		uint32_t allocated = 0;
		kova_test_ctx_get_num_tasks(dl::kova_rdma_api::singleton()->kova_rdma_as_ctx(ctx.get_kova_rdma_obj()),
					    &configured, &allocated);
		return allocated;
	}

	std::unique_ptr<kova_pe, kova::delegated_deleter<kova_pe>> m_pe;
	std::vector<kova_error> m_statuses;
};

// The send queue: an explicit size as given, else raised to the task count, never lowered.
TEST_F(rdma_context_test, sizes_the_send_queue)
{
	// The default is measured on a context with task count 0, so the cases below are written
	// relative to whatever size the library chooses.
	uint32_t default_size = 0;
	{
		auto ctx = make(cfg(4096, 0));
		default_size = send_queue_size(*ctx);
	}
	// Above 2 so that an explicit size of 2 lies below the default, showing an explicit size wins
	// even when smaller, and so that default_size - 1 is a nonzero task count.
	ASSERT_GT(default_size, 2u);
	struct sizing {
		uint32_t task_count;
		kova::optional<uint32_t> explicit_size;
		uint32_t expected;
	};
	// With a default of 128, for instance: 127 tasks keep 128 (never lowered), 228 tasks raise it
	// to 228, 228 tasks with an explicit 2 give 2, and 1 task with an explicit 135 gives 135.
	sizing const cases[] = {
		{0, {}, default_size},
		{default_size - 1, {}, default_size},
		{default_size + 100, {}, default_size + 100},
		{default_size + 100, 2u, 2},
		{1, default_size + 7, default_size + 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.task_count);
		auto ctx = make(cfg(4096, c.task_count, {}, c.explicit_size));
		EXPECT_EQ(send_queue_size(*ctx), c.expected);
	}
}

// The GID index, receive queue size and MTU reach the instance only when given; a failing setting
// throws its text and the instance is destroyed.
TEST_F(rdma_context_test, applies_optional_settings_and_reports_failures)
{
	const auto *api = dl::kova_rdma_api::singleton();
	{
		auto ctx = make(cfg(4096, 4, 2u, {}, uint32_t{KOVA_MTU_SIZE_2K_BYTES}, 77u));
		uint32_t gid = 0;
		uint32_t mtu = 0;
		uint32_t recv_queue = 0;
		EXPECT_EQ(api->kova_rdma_get_gid_index(ctx->get_kova_rdma_obj(), &gid), KOVA_SUCCESS);
		EXPECT_EQ(api->kova_rdma_get_mtu(ctx->get_kova_rdma_obj(), &mtu), KOVA_SUCCESS);
		EXPECT_EQ(api->kova_rdma_get_recv_queue_size(ctx->get_kova_rdma_obj(), &recv_queue), KOVA_SUCCESS);
		EXPECT_EQ(gid, 2u);
		EXPECT_EQ(mtu, uint32_t{KOVA_MTU_SIZE_2K_BYTES});
		EXPECT_EQ(recv_queue, 77u);
	}
	// Tracing starts only now, so the trace read below covers just the context built with no
	// optional settings.
	kova_test_trace_enable(1);
	{
		auto ctx = make(cfg(4096, 4));
	}
	EXPECT_EQ(read_trace().find("kova_rdma_set_gid_index"), std::string::npos);
	EXPECT_EQ(read_trace().find("kova_rdma_set_mtu"), std::string::npos);
	EXPECT_EQ(read_trace().find("kova_rdma_set_recv_queue_size"), std::string::npos);

	struct failing {
		const char *function;
		const char *message;
	};
	// Each case makes one library function fail once, and the context must throw that step's own
	// text with the driver's error code.
	failing const cases[] = {
		{"kova_rdma_create", "Unable to create KOVA RDMA instance."},
		{"kova_rdma_set_permissions", "Unable to set KOVA RDMA permissions."},
		{"kova_rdma_set_send_queue_size", "Unable to set KOVA RDMA send queue size."},
		{"kova_rdma_set_recv_queue_size", "Unable to set KOVA RDMA receive queue size."},
		{"kova_rdma_set_mtu", "Unable to set KOVA RDMA MTU."},
		{"kova_rdma_set_gid_index", "Unable to set KOVA RDMA gid_index."},
		{"kova_pe_connect_ctx", "Unable to connect kova_pe to kova_ctx"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.function);
		kova_test_trace_enable(1);
		kova_test_force_result(c.function, KOVA_ERROR_DRIVER, 1);
		// Every optional setting is given so that each listed setter is reached before its forced
		// failure.
		auto const e = thrown_by([&] { make(cfg(1, 1000, 1u, {}, uint32_t{KOVA_MTU_SIZE_1K_BYTES}, 64u)); });
		EXPECT_EQ(e.code(), KOVA_ERROR_DRIVER);
		EXPECT_STREQ(e.what(), c.message);
		// Only a failed create leaves no instance behind; every later failure must destroy the
		// created instance, seen as kova_rdma_destroy in the trace.
		bool const created = std::string{c.function} != "kova_rdma_create";
		EXPECT_EQ(read_trace().find("kova_rdma_destroy") != std::string::npos, created);
	}
}

// Destroying a context that never started stops nothing; destroy_all_tasks frees each task once
// and keeps a task in flight until the context stops it.
TEST_F(rdma_context_test, frees_tasks_once_and_stops_before_freeing)
{
	buffer_set bufs{m_dev, 3, 4096};
	kova_test_trace_enable(1);
	{
		auto ctx = make(cfg(4096, 3));
	}
	EXPECT_EQ(read_trace().find("kova_ctx_stop"), std::string::npos);
	EXPECT_NE(read_trace().find("kova_rdma_destroy"), std::string::npos);

	const auto *api = dl::kova_rdma_api::singleton();
	auto ctx = make(cfg(4096, 3));
	ctx->configure_receive_tasks_pool({record_status, record_status});
	ctx->start();
	// Called with no tasks allocated yet; it must free nothing and not fail.
	ctx->destroy_all_tasks();
	kova_rdma_task_receive *first = ctx->create_receive_task(bufs[0], kova_data{.u64 = 1});
	ctx->create_receive_task(bufs[1], kova_data{.u64 = 2});
	ctx->create_receive_task(bufs[2], kova_data{.u64 = 3});
	EXPECT_EQ(allocated_tasks(*ctx), 3u);
	ASSERT_EQ(kova_task_submit(api->kova_rdma_task_receive_as_task(first)), KOVA_SUCCESS);
	// The two idle tasks are freed and the submitted one is kept, so 1 remains; the second call
	// leaves 1, so no task is freed twice.
	ctx->destroy_all_tasks();
	EXPECT_EQ(allocated_tasks(*ctx), 1u);
	ctx->destroy_all_tasks();
	EXPECT_EQ(allocated_tasks(*ctx), 1u);
	// Nothing has progressed m_pe, so no completion has been delivered yet.
	EXPECT_TRUE(m_statuses.empty());

	kova_test_trace_enable(1);
	// Destroying the started context stops it; the in-flight receive then completes through
	// record_status with a non-success status, the only entry.
	ctx.reset();
	EXPECT_NE(read_trace().find("kova_ctx_stop"), std::string::npos);
	ASSERT_EQ(m_statuses.size(), 1u);
	EXPECT_NE(m_statuses[0], KOVA_SUCCESS);
}

// Two contexts connect through their blobs in the documented order and carry a message.
TEST_F(rdma_context_test, connects_to_a_peer_and_carries_a_message)
{
	const auto *api = dl::kova_rdma_api::singleton();
	auto peer_pe = utility::make_pe();
	buffer_set bufs{m_dev, 2, 4096};
	auto sender = make(cfg(4096, 1));
	auto receiver = make(cfg(4096, 1), peer_pe.get());
	sender->configure_send_tasks_pool({record_status, record_status});
	receiver->configure_receive_tasks_pool({record_status, record_status});
	sender->start();
	receiver->start();
	auto const sender_blob = sender->get_local_connection_blob();
	auto const receiver_blob = receiver->get_local_connection_blob();
	// A 3-byte blob is refused with KOVA_ERROR_INVALID_VALUE before the real blobs are exchanged.
	EXPECT_EQ(receiver->connect(std::vector<char>(3, 'x')), KOVA_ERROR_INVALID_VALUE);
	receiver->set_remote_connection_blob(sender_blob);
	sender->set_remote_connection_blob(receiver_blob);
	// The receiver connects first, then the sender, each with the other's blob.
	ASSERT_EQ(receiver->connect(), KOVA_SUCCESS);
	ASSERT_EQ(sender->connect(), KOVA_SUCCESS);

	kova_buf_reset_data_len(bufs[1]);
	kova_rdma_task_receive *receive = receiver->create_receive_task(bufs[1], kova_data{.u64 = 1});
	ASSERT_EQ(kova_task_submit(api->kova_rdma_task_receive_as_task(receive)), KOVA_SUCCESS);
	auto running = [&](const rdma_context &ctx) {
		return utility::is_context_running(api->kova_rdma_as_ctx(ctx.get_kova_rdma_obj()));
	};
	// One deadline covers both loops: waiting for both contexts to run, then waiting for two
	// completions.
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	// Both PEs are progressed on each pass, since each context is connected to its own PE.
	while ((!running(*sender) || !running(*receiver)) && std::chrono::steady_clock::now() < deadline) {
		kova_pe_progress(m_pe.get());
		kova_pe_progress(peer_pe.get());
	}
	ASSERT_TRUE(running(*sender) && running(*receiver));

	void *data = nullptr;
	kova_buf_get_data(bufs[0], &data);
	// Twelve bytes include the terminating NUL, so the received buffer can be compared below as a
	// C string.
	std::memcpy(data, "one message", 12);
	kova_rdma_task_send *send = sender->create_send_task(bufs[0], kova_data{.u64 = 2});
	ASSERT_EQ(kova_task_submit(api->kova_rdma_task_send_as_task(send)), KOVA_SUCCESS);
	while (m_statuses.size() < 2 && std::chrono::steady_clock::now() < deadline) {
		kova_pe_progress(m_pe.get());
		kova_pe_progress(peer_pe.get());
	}
	ASSERT_EQ(m_statuses.size(), 2u);
	EXPECT_EQ(m_statuses[0], KOVA_SUCCESS);
	EXPECT_EQ(m_statuses[1], KOVA_SUCCESS);
	// The result length is the full 4096-byte buffer, not the 12 bytes written.
	EXPECT_EQ(api->kova_rdma_task_receive_get_result_len(receive), 4096u);
	void *received = nullptr;
	kova_buf_get_data(bufs[1], &received);
	EXPECT_STREQ(static_cast<const char *>(received), "one message");
}

} // namespace
} // namespace kova::bench::rdma_test
