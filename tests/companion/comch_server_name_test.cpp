// The server name of a comch worker request names files in the private meeting place: a name that
// would lead out of it is refused, and nothing is made outside.
#include "support/unused_port.hpp"
#include "support/temporary_directory.hpp"
#include "companion/worker/comch_worker.hpp"
#include "support/companion_process.hpp"
#include "support/peer/scripted_client.hpp"
#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <kova/error.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace v1 = kova::bench::companion::api::v1;
using kova::test::companion_process;
using kova::test::scripted_client;

// For the companion to end after the bye: it takes it milliseconds.
constexpr auto exit_limit = std::chrono::seconds{60};

// The files under the directory, with their paths relative to it.
std::vector<std::string> tree(const std::string &dir)
{
	std::vector<std::string> found;
	std::error_code ignored;
	for (auto const &entry : std::filesystem::recursive_directory_iterator{dir, ignored})
		found.push_back(std::filesystem::relative(entry.path(), dir).string());
	std::sort(found.begin(), found.end());
	return found;
}

TEST(comch_server_name, a_name_that_leads_out_of_the_meeting_place_is_refused_and_makes_nothing_outside)
{
	kova::test::temporary_directory const scratch_owner{"kova_comch_name_"};
	std::string const scratch = scratch_owner.path().string();
	std::string const place = scratch + "/a/b/place";
	std::error_code made;
	std::filesystem::create_directories(place, made);
	ASSERT_FALSE(made) << made.message();
	ASSERT_EQ(::chmod(place.c_str(), 0700), 0);

	uint16_t const port = kova::test::unused_port();
	{
		companion_process companion{KOVA_TEST_COMPANION, kova::test::server_args(port),
					    {"KOVA_COMCH_DIR=" + place}};
		scripted_client client{port};
		client.hello();
		// The pool starts no worker: no thread is bound to its core.
		client.request<v1::configure_worker_pool_response>(
			v1::configure_worker_pool_request{2, {kova::test::allowed_cpus().front()}});
		uint64_t id = 3;
		for (const char *type : {"comch_producer", "comch_consumer"}) {
			SCOPED_TRACE(type);
			std::string const name = "../../x_" + std::string{type};
			v1::error_response refused{};
			EXPECT_NO_THROW(refused = client.refused(v1::create_worker_request{
						id, type,
						kova::bench::companion::worker::create_comch_worker_command_to_map(
							{64, 1, name, 0, 0})}))
				<< "the worker was made";
			EXPECT_EQ(refused.id, id);
			EXPECT_EQ(refused.error_code, KOVA_ERROR_INVALID_VALUE);
			EXPECT_EQ(refused.message, "Unable to create comch client connection: comch server name \"" + name +
							   "\" refused: a name may not hold '/' nor be \".\" or \"..\"");
			++id;
		}
		// Checked while the companion (and any server it started) still runs.
		EXPECT_EQ(tree(scratch), (std::vector<std::string>{"a", "a/b", "a/b/place"}));
		client.request<v1::bye_response>(v1::bye_request{id});
		EXPECT_EQ(companion.wait_exit(exit_limit), 1) << "a failed request makes the exit status 1";
	}
	std::error_code ignored;
	std::filesystem::remove_all(scratch, ignored);
}

} // namespace
