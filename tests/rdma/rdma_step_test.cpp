// The RDMA steps without a companion: what they ask of the companion, their attributes, and the
// steps the factory builds.
#include "step/factory.hpp"
#include "step/kova_rdma_step.hpp"

#include "rdma_fixture.hpp"

#include <kova/error.h>
#include <kova/mtu.h>
#include <kova/test_control.h>

#include <gtest/gtest.h>

namespace kova::bench::rdma_test {
namespace {

using step::object;

// Discards completions, for steps that are built but never run.
void ignore_task(kova_task * /*task*/, kova_data /*task_user_data*/, kova_data /*ctx_user_data*/) {}

TEST(rdma_step_buffers, companion_worker_buffer_counts)
{
	struct row {
		uint32_t jobs;
		uint32_t receive;
		uint32_t send;
	};
	// Receive buffers are jobs / 2 rounded down but at least 1 (3 jobs give 1, 5 give 2); send
	// buffers are twice the jobs.
	row const rows[] = {{1, 1, 2}, {2, 1, 4}, {3, 1, 6}, {4, 2, 8}, {5, 2, 10}, {64, 32, 128}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.jobs);
		EXPECT_EQ(step::rdma_receive_worker_buffer_count(r.jobs), r.receive);
		EXPECT_EQ(step::rdma_send_worker_buffer_count(r.jobs), r.send);
	}
}

class rdma_step_test : public ::testing::Test {
protected:
	// Each test starts from a reset library state with one device and its representor open;
	// TearDown resets again, so forced results and capability overrides do not reach the next
	// test.
	void SetUp() override
	{
		kova_test_reset();
		m_state.open_device_and_representor("03:00.0", {});
		m_pe = utility::make_pe();
	}
	void TearDown() override { kova_test_reset(); }

	// Baseline attributes shared by every test; only the attribute map varies, and the queue
	// depths and MTU stay unset.
	object::attributes attributes(std::unordered_map<std::string, std::string> map = {})
	{
		object::attributes value;
		value.task_pool_size = 8;
		value.job_output_buffer_size = 65536;
		value.job_count = 4;
		value.job_input_size = 65536;
		value.attribute_map = std::move(map);
		return value;
	}

	std::unique_ptr<object> make(const std::string &name, const object::attributes &value)
	{
		return step::factory::create_step(name, value, m_state, m_pe.get(), ignore_task, ignore_task, kova_data{.u64 = 0});
	}

	runtime_state m_state;
	std::unique_ptr<kova_pe, kova::delegated_deleter<kova_pe>> m_pe;
};

// The GID index under its table spelling or its alias; refused with KOVA_ERROR_INVALID_VALUE when it is no number.
TEST_F(rdma_step_test, reads_the_gid_index_and_refuses_bad_values)
{
	kova_test_trace_enable(1);
	// "3abc" is accepted as 3: the leading digits are read and the trailing text is ignored. This
	// key uses the hyphen spelling, and the next case uses the underscore alias.
	make("kova_rdma::send", attributes({{"kova_rdma.gid-index", "3abc"}}));
	EXPECT_NE(read_trace().find("kova_rdma_set_gid_index(3)"), std::string::npos) << read_trace();
	kova_test_trace_enable(1);
	make("kova_rdma::receive", attributes({{"kova_rdma.gid_index", "2"}}));
	EXPECT_NE(read_trace().find("kova_rdma_set_gid_index(2)"), std::string::npos) << read_trace();
	kova_test_trace_enable(1);
	// With no key at all, the setter is never called.
	make("kova_rdma::receive", attributes());
	EXPECT_EQ(read_trace().find("kova_rdma_set_gid_index"), std::string::npos);
	// A negative value, no digits, an empty string and a value past 32 bits are all refused with
	// the same message, which names the hyphenated key.
	for (const char *bad : {"-1", "abc", "", "99999999999"}) {
		SCOPED_TRACE(bad);
		auto const e = thrown_by([&] { make("kova_rdma::send", attributes({{"kova_rdma.gid-index", bad}})); });
		EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
		EXPECT_STREQ(e.what(), "Invalid value for kova_rdma.gid-index");
	}
}

// The transport type is applied where the device has it and refused where it has not.
TEST_F(rdma_step_test, applies_or_refuses_the_transport_type)
{
	kova_test_trace_enable(1);
	make("kova_rdma::send", attributes({{"kova_rdma.transport-type", "RC"}}));
	// "RC" is applied and traced as transport type 0, "DC" is refused as not supported on this
	// device, and "UD" is an invalid value.
	EXPECT_NE(read_trace().find("kova_rdma_set_transport_type(0)"), std::string::npos) << read_trace();
	auto const dc = thrown_by([&] { make("kova_rdma::send", attributes({{"kova_rdma.transport-type", "DC"}})); });
	EXPECT_EQ(dc.code(), KOVA_ERROR_NOT_SUPPORTED);
	auto const bad = thrown_by([&] { make("kova_rdma::receive", attributes({{"kova_rdma.transport-type", "UD"}})); });
	EXPECT_EQ(bad.code(), KOVA_ERROR_INVALID_VALUE);
	EXPECT_STREQ(bad.what(), "Invalid value for kova_rdma.transport-type");
}

// Each queue depth sizes its own queue and the MTU reaches the device as given.
TEST_F(rdma_step_test, sizes_each_queue_from_its_depth_and_sets_the_mtu)
{
	auto value = attributes();
	// The two depths differ, so a swap would show; the last check rules out the receive depth
	// landing on the send queue.
	value.sq_depth = 5u;
	value.rq_depth = 300u;
	value.mtu_size = uint32_t{KOVA_MTU_SIZE_4K_BYTES};
	for (const char *name : {"kova_rdma::send", "kova_rdma::receive"}) {
		SCOPED_TRACE(name);
		kova_test_trace_enable(1);
		make(name, value);
		auto const trace = read_trace();
		// The trailing newline pins the exact value, so 5 cannot match 50.
		EXPECT_NE(trace.find("kova_rdma_set_send_queue_size(5)\n"), std::string::npos) << trace;
		EXPECT_NE(trace.find("kova_rdma_set_recv_queue_size(300)\n"), std::string::npos) << trace;
		EXPECT_NE(trace.find("kova_rdma_set_mtu(4)\n"), std::string::npos) << trace;
		EXPECT_EQ(trace.find("kova_rdma_set_send_queue_size(300)"), std::string::npos);
	}
}

// A depth or MTU the device refuses fails the step with the setting's text.
TEST_F(rdma_step_test, a_setting_the_device_refuses_fails_the_step_naming_it)
{
	struct refused {
		// A pointer to member lets one loop set a different optional field in each case.
		kova::optional<uint32_t> object::attributes::*field;
		uint32_t value;
		const char *message;
	};
	// Both queues refuse 1 << 20, the receive queue also refuses 0, and the MTU refuses raw
	// Ethernet; each failure carries KOVA_ERROR_INVALID_VALUE.
	refused const cases[] = {
		{&object::attributes::sq_depth, 1u << 20, "Unable to set KOVA RDMA send queue size."},
		{&object::attributes::rq_depth, 1u << 20, "Unable to set KOVA RDMA receive queue size."},
		{&object::attributes::rq_depth, 0, "Unable to set KOVA RDMA receive queue size."},
		{&object::attributes::mtu_size, KOVA_MTU_SIZE_RAW_ETHERNET, "Unable to set KOVA RDMA MTU."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		auto value = attributes();
		value.*c.field = c.value;
		auto const e = thrown_by([&] { make("kova_rdma::receive", value); });
		EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
		EXPECT_STREQ(e.what(), c.message);
	}
}

TEST_F(rdma_step_test, builds_send_and_receive_and_refuses_bidir)
{
	auto send = make("kova_rdma::send", attributes());
	EXPECT_STREQ(send->get_name(), "kova_rdma::send");
	EXPECT_EQ(send->get_companion_worker_id(), 0u);
	auto const ranges = send->get_io_buffer_ranges();
	// A send step accepts input buffers from 1 byte up to 1 << 30 bytes.
	EXPECT_EQ(ranges.input, std::make_pair(1u, 1u << 30));
	auto receive = make("kova_rdma::receive", attributes());
	EXPECT_STREQ(receive->get_name(), "kova_rdma::receive");
	auto const e = thrown_by([&] { make("kova_rdma::bidir", attributes()); });
	EXPECT_EQ(e.code(), KOVA_ERROR_NOT_SUPPORTED);
	EXPECT_STREQ(e.what(), "bidir rdma is temporarily disabled");

	// Once the device reports send as unsupported, the factory refuses the send step, and the
	// metadata marks only send as unsupported.
	kova_test_override_capability("kova_rdma_cap_task_send_is_supported", KOVA_ERROR_NOT_SUPPORTED, 0);
	auto const unsupported = thrown_by([&] { make("kova_rdma::send", attributes()); });
	EXPECT_EQ(unsupported.code(), KOVA_ERROR_NOT_SUPPORTED);
	EXPECT_STREQ(unsupported.what(), "kova_rdma::send is not supported");
	auto const record = step::get_kova_rdma_metadata(kova_dev_as_devinfo(m_state.get_devices()[0]));
	EXPECT_FALSE(record.tasks.at("send").supported);
	EXPECT_TRUE(record.tasks.at("receive").supported);
}

} // namespace
} // namespace kova::bench::rdma_test
