// The destructors of the local offload steps: a context that refuses to stop is reported on
// standard output, and the step is released all the same.
#include "step/dma_fixture.hpp"

#include "step/factory.hpp"

#include <kova/error.h>
#include <kova/test_control.h>

#include <string>
#include <unordered_map>

namespace kova::bench::step::test {
namespace {

// The fixture adds no members; the case uses its state, pe, on_success, on_error, self() and
// make_attributes.
class local_step_teardown : public dma_fixture {};

TEST_F(local_step_teardown, a_refused_stop_prints_the_library_and_the_error_on_standard_output)
{
	// One row per step name: the attribute map that the step's creation needs, the exact line
	// expected on standard output when its context refuses to stop, and the destroy call the trace
	// must still show.
	struct teardown_case {
		const char *step;
		std::unordered_map<std::string, std::string> attributes;
		const char *line;
		const char *destroy;
	};
	// Shared by the encrypt and decrypt rows, as the block counts below are shared by the three EC
	// rows.
	std::unordered_map<std::string, std::string> const key{{"kova_aes_gcm.key", "feffe9928665731c6d6a8f9467308308"}};
	std::unordered_map<std::string, std::string> const blocks{{"kova_ec.data_block_count", "8"},
								   {"kova_ec.redundancy_block_count", "2"}};
	teardown_case const cases[] = {
		{"kova_dma", {}, "Failed to stop kova_dma: KOVA_ERROR_DRIVER\n", "kova_dma_destroy"},
		{"kova_compress::compress", {{"kova_compress.algorithm", "deflate"}},
		 "Failed to stop kova_compress: KOVA_ERROR_DRIVER\n", "kova_compress_destroy"},
		{"kova_compress::decompress", {{"kova_compress.algorithm", "deflate"}},
		 "Failed to stop kova_compress: KOVA_ERROR_DRIVER\n", "kova_compress_destroy"},
		{"kova_aes_gcm::encrypt", key, "Failed to stop kova_aes_gcm: KOVA_ERROR_DRIVER\n", "kova_aes_gcm_destroy"},
		{"kova_aes_gcm::decrypt", key, "Failed to stop kova_aes_gcm: KOVA_ERROR_DRIVER\n", "kova_aes_gcm_destroy"},
		{"kova_sha", {{"kova_sha.algorithm", "sha256"}}, "Failed to stop kova_sha: KOVA_ERROR_DRIVER\n",
		 "kova_sha_destroy"},
		{"kova_ec::create", blocks, "Failed to stop kova_ec: KOVA_ERROR_DRIVER\n", "kova_ec_destroy"},
		{"kova_ec::update", blocks, "Failed to stop kova_ec: KOVA_ERROR_DRIVER\n", "kova_ec_destroy"},
		{"kova_ec::recover", blocks, "Failed to stop kova_ec: KOVA_ERROR_DRIVER\n", "kova_ec_destroy"},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.step);
		// Clears the previous row's forced results and trace, so each row starts from nothing.
		kova_test_reset();
		object::attributes attributes = make_attributes(8, 1);
		attributes.attribute_map = c.attributes;
		auto step = factory::create_step(c.step, attributes, state, pe.get(), on_success, on_error, self());
		// Forced only after the step is built, so creation goes through untouched and it is the
		// stop inside the destructor that fails.
		kova_test_force_result("kova_ctx_stop", KOVA_ERROR_DRIVER, 1);
		// Tracing starts just before the release, so the trace holds only teardown calls.
		kova_test_trace_enable(1);
		::testing::internal::CaptureStdout();
		::testing::internal::CaptureStderr();
		// Resetting the pointer runs the step's destructor inside the capture window.
		step.reset();
		std::string const err = ::testing::internal::GetCapturedStderr();
		std::string const out = ::testing::internal::GetCapturedStdout();
		// The first read, with no buffer, gives the length that sizes the string; the second fills
		// it, with one byte more for the terminator.
		std::string trace(kova_test_trace_read(nullptr, 0), '\0');
		kova_test_trace_read(trace.data(), trace.size() + 1);

		EXPECT_EQ(out, c.line);
		// The refusal is reported on standard output alone.
		EXPECT_EQ(err, "");
		EXPECT_NE(trace.find("kova_ctx_stop\n"), std::string::npos) << trace;
		// The destroy call in the trace shows that release goes on after the failed stop.
		EXPECT_NE(trace.find(std::string{c.destroy} + "\n"), std::string::npos) << "destruction goes on: " << trace;
	}
}

} // namespace
} // namespace kova::bench::step::test
