// An engine waiting on its notification handle wakes when the RDMA peer acts, as it would on a
// device's completion interrupt: the receiver for a message, the sender for a late credit.
#include "rdma_side.hpp"
#include "support/engine_woken.hpp"
#include "support/two_process.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdio>
#include <cstring>

namespace kova::rdma_test {
namespace {

using namespace std::chrono_literals;

using kova::test::engine_woken;

int connect_side(rdma_side &side, const control_line &line)
{
	CHILD_CHECK(side.error().empty(), "%s", side.error().c_str());
	line.send_bytes(side.export_details());
	auto const remote = receive_bytes_within(line, 30000);
	CHILD_CHECK(!remote.empty(), "no peer details within 30 s");
	CHILD_CHECK(side.connect(remote) == KOVA_SUCCESS, "connect");
	CHILD_CHECK(side.wait_running(10s), "not running after 10 s");
	// What the connection still had to say (credits) is said.
	side.progress_until([] { return false; }, 100ms);
	return 0;
}

// The side that acts last: its engine sleeps until the peer's record arrives.
int waiting_side(const control_line &line, bool receiver)
{
	rdma_side side{4, 4096};
	if (receiver)
		CHILD_CHECK(side.post_receive(0) == KOVA_SUCCESS, "post");
	if (int const rc = connect_side(side, line))
		return rc;
	if (!receiver) {
		std::memcpy(side.data(2), "hello", 6);
		CHILD_CHECK(side.send(2, 6) == KOVA_SUCCESS, "send");
		side.progress_until([] { return false; }, 50ms);
		CHILD_CHECK(side.completions.empty(), "a send completed without a credit");
	}
	// Nothing arrives while the peer holds back: the engine must sleep, not spin.
	CHILD_CHECK(!engine_woken(side.pe(), 150), "signalled with nothing to report");
	line.send_byte('W');
	auto const start = std::chrono::steady_clock::now();
	CHILD_CHECK(engine_woken(side.pe(), 5000), "not woken by the peer within 5 s");
	std::fprintf(stderr, "woken after %lld ms\n",
		     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
						    std::chrono::steady_clock::now() - start).count()));
	CHILD_CHECK(side.progress_until([&] { return !side.completions.empty(); }, 5s), "no completion");
	CHILD_CHECK(side.completions[0].status == KOVA_SUCCESS, "completion failed");
	line.send_byte('d');
	line.receive_byte(30000);
	return 0;
}

// The peer: sends, or posts the receive, once told to.
int acting_side(const control_line &line, bool receiver)
{
	rdma_side side{4, 4096};
	if (int const rc = connect_side(side, line))
		return rc;
	CHILD_CHECK(line.receive_byte(30000) == 'G', "no go");
	if (receiver) {
		CHILD_CHECK(side.post_receive(0) == KOVA_SUCCESS, "post");
	} else {
		std::memcpy(side.data(2), "hello", 6);
		CHILD_CHECK(side.send(2, 6) == KOVA_SUCCESS, "send");
	}
	CHILD_CHECK(side.progress_until([&] { return !side.completions.empty(); }, 10s), "no completion");
	line.send_byte('d');
	line.receive_byte(30000);
	return 0;
}

struct wake_case {
	const char *name;
	bool receiver_waits;
};

TEST(rdma_wake, a_waiting_engine_wakes_when_the_peer_acts_and_sleeps_while_it_does_not)
{
	static const wake_case cases[] = {
		{"receiver waits for a message", true},
		{"sender waits for a credit", false},
	};
	for (const wake_case &c : cases) {
		SCOPED_TRACE(c.name);
		child waiter = spawn("", "", [&c](const control_line &line) { return waiting_side(line, c.receiver_waits); });
		child actor = spawn("", "", [&c](const control_line &line) { return acting_side(line, !c.receiver_waits); });
		control_line const to_waiter{waiter.fd};
		control_line const to_actor{actor.fd};
		auto const waiter_details = receive_bytes_within(to_waiter, 30000);
		auto const actor_details = receive_bytes_within(to_actor, 30000);
		EXPECT_FALSE(waiter_details.empty()) << "no connection details from the waiting side within 30 s";
		EXPECT_FALSE(actor_details.empty()) << "no connection details from the acting side within 30 s";
		to_waiter.send_bytes(actor_details);
		to_actor.send_bytes(waiter_details);
		EXPECT_EQ(to_waiter.receive_byte(30000), 'W');
		to_actor.send_byte('G');
		EXPECT_EQ(to_waiter.receive_byte(30000), 'd');
		EXPECT_EQ(to_actor.receive_byte(30000), 'd');
		to_waiter.send_byte('q');
		to_actor.send_byte('q');
		EXPECT_EQ(wait_child(waiter, 30000), 0);
		EXPECT_EQ(wait_child(actor, 30000), 0);
	}
}

} // namespace
} // namespace kova::rdma_test
