// The process's runtime state with the device and the emulated GPU open, an engine, and step attributes.
#pragma once

#include "kova_delegated_deleter.hpp"
#include "runtime_state.hpp"
#include "step/factory.hpp"
#include "step/object.hpp"
#include "utility/kova_utils.hpp"

#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace kova::bench::gpu_test {

inline void on_task(kova_task * /*task*/, kova_data /*task_user_data*/, kova_data /*ctx_user_data*/) {}

// One runtime state for the whole program, as kova_bench keeps one for all its permutations: DPDK's
// environment is initialised once per process. Made at its first use with the device and the emulated
// GPU open; a failure to make it is thrown again at every later use.
class shared_gpu_state final : public testing::Environment {
public:
	runtime_state &state()
	{
		if (!m_failure.empty())
			throw std::runtime_error{m_failure};
		if (!m_state) {
			try {
				auto state = std::make_unique<runtime_state>();
				state->open_device_and_representor("03:00.0", {});
				state->open_gpu_device("65:00.0");
				m_state = std::move(state);
			} catch (const std::exception &e) {
				m_failure = e.what();
				throw;
			}
		}
		return *m_state;
	}

	void TearDown() override { m_state.reset(); }

private:
	std::unique_ptr<runtime_state> m_state;
	std::string m_failure;
};

inline shared_gpu_state *const the_gpu_state =
	static_cast<shared_gpu_state *>(testing::AddGlobalTestEnvironment(new shared_gpu_state));

class gpu_step_test : public testing::Test {
protected:
	void SetUp() override
	{
		kova_test_reset();
		m_pe = utility::make_pe();
	}
	// What a case set on the shared state goes, as between kova_bench's permutations.
	void TearDown() override
	{
		m_state.set_companion_connection(nullptr);
		m_state.set_input_remote_mmap_definitions({});
		m_state.set_output_remote_mmap_definitions({});
		kova_test_reset();
	}

	static step::object::attributes attributes(std::unordered_map<std::string, std::string> map = {})
	{
		step::object::attributes value;
		value.task_pool_size = 8;
		value.job_output_buffer_size = 4096;
		value.job_count = 4;
		value.job_input_size = 1024;
		value.attribute_map = std::move(map);
		return value;
	}

	std::unique_ptr<step::object> make(const std::string &name, const step::object::attributes &value)
	{
		return step::factory::create_step(name, value, m_state, m_pe.get(), on_task, on_task, kova_data{.u64 = 0});
	}

	runtime_state &m_state{the_gpu_state->state()};
	std::unique_ptr<kova_pe, kova::delegated_deleter<kova_pe>> m_pe;
};

} // namespace kova::bench::gpu_test
