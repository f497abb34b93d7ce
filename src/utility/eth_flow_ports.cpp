// Flow ports and root pipes of the Ethernet receive queues.
#include "utility/eth_flow_ports.hpp"

#include "dl/kova_flow_api.hpp"
#include "kova_exception.hpp"

#include <kova/error.h>
#include <kova/flow.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kova::bench::utility {

namespace {

// Queue ids are handed out from this value upward, so the pool never returns an id below it.
constexpr uint16_t first_queue_id = 128;

// The ids currently held by receive queues in the process. The set is sorted, which lets take()
// find the first gap in a single walk; the mutex guards it.
struct id_pool {
	std::mutex mutex;
	std::set<uint16_t> used;
};

// The function-local static is built on first use, and that initialisation is thread-safe under
// the language rules.
id_pool &ids()
{
	static id_pool pool;
	return pool;
}

// One device's port, root pipe and the records the pipe was built from (which must stay put).
struct port_state {
	kova_flow_port_cfg *port_cfg = nullptr;
	kova_flow_port *port = nullptr;
	kova_flow_pipe_cfg *pipe_cfg = nullptr;
	kova_flow_pipe *pipe = nullptr;
	kova_flow_pipe_entry *entry = nullptr;
	// The queue ids the pipe forwards to. fwd.rss_queues points into this vector's storage, so the
	// pipe is rebuilt after each change.
	std::vector<uint16_t> queues;
	// These records live here, not on the stack, because build_pipe hands their addresses to the
	// library.
	kova_flow_match match{};
	kova_flow_fwd fwd{};
	kova_flow_fwd miss{};
	kova_flow_actions actions{};
	std::array<kova_flow_actions *, 1> actions_list{};
};

const dl::kova_flow_api &get_flow_api_or_throw()
{
	const dl::kova_flow_api *api = dl::kova_flow_api::singleton();
	if (api == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "kova_flow library is not installed");
	return *api;
}

// The library is initialised while any port exists or library_users is above zero. library_users
// counts acquire_library calls not yet matched by release_library.
struct flow_state {
	std::mutex mutex;
	kova_flow_cfg *cfg = nullptr;
	std::map<uint16_t, std::unique_ptr<port_state>> ports;
	uint32_t library_users = 0;

	[[nodiscard]] bool library_idle() const noexcept { return ports.empty() && library_users == 0; }
};

flow_state &flows()
{
	static flow_state state;
	return state;
}

// Those of the receive queues.
constexpr flow_library_messages rxq_messages{"Failed to create kova_flow_cfgid of RXQ", "Failed to set pipe_queues",
					    "Failed to set node_args", "Failed to set nr_counters`",
					    "Failed to init KOVA Flow"};

void init_library(const dl::kova_flow_api &api, flow_state &s, const flow_library_messages &messages,
		  uint16_t pipe_queues)
{
	kova_flow_cfg *cfg = nullptr;
	if (kova_error const err = api.kova_flow_cfg_create(&cfg))
		KOVA_THROW(err, messages.create);
	try {
		if (kova_error const err = api.kova_flow_cfg_set_pipe_queues(cfg, pipe_queues))
			KOVA_THROW(err, messages.pipe_queues);
		if (kova_error const err = api.kova_flow_cfg_set_mode_args(cfg, "vnf,hws,isolated"))
			KOVA_THROW(err, messages.mode_args);
		if (kova_error const err = api.kova_flow_cfg_set_nr_counters(cfg, 0x80000))
			KOVA_THROW(err, messages.nr_counters);
		if (kova_error const err = api.kova_flow_init_v1(cfg))
			KOVA_THROW(err, messages.init);
	} catch (...) {
		static_cast<void>(api.kova_flow_cfg_destroy(cfg));
		throw;
	}
	s.cfg = cfg;
}

// Tears down the library before destroying the config it was initialised from.
void shut_library(const dl::kova_flow_api &api, flow_state &s) noexcept
{
	api.kova_flow_destroy();
	static_cast<void>(api.kova_flow_cfg_destroy(s.cfg));
	s.cfg = nullptr;
}

// Pointers are nulled after destruction, so a second call does nothing.
void drop_pipe(const dl::kova_flow_api &api, port_state &p) noexcept
{
	if (p.pipe_cfg != nullptr)
		static_cast<void>(api.kova_flow_pipe_cfg_destroy(p.pipe_cfg));
	if (p.pipe != nullptr)
		api.kova_flow_pipe_destroy(p.pipe);
	p.pipe_cfg = nullptr;
	p.pipe = nullptr;
	p.entry = nullptr;
}

// The pipe goes before the port. A failed stop is only printed, and the port config is still
// destroyed.
void close_port(const dl::kova_flow_api &api, port_state &p) noexcept
{
	drop_pipe(api, p);
	if (p.port != nullptr) {
		if (kova_error const err = api.kova_flow_port_stop(p.port))
			std::fprintf(stderr, "Failed to stop kova flow port: %s\n", kova_error_get_name(err));
	}
	if (p.port_cfg != nullptr)
		static_cast<void>(api.kova_flow_port_cfg_destroy(p.port_cfg));
	p.port = nullptr;
	p.port_cfg = nullptr;
}

// The devargs string is the port id in decimal: port 3 gives "3". If this throws part-way,
// p.port_cfg may already be set, and the caller's close_port destroys it.
void open_port(const dl::kova_flow_api &api, port_state &p, kova_dev *dev, uint16_t port_id)
{
	if (kova_error const err = api.kova_flow_port_cfg_create(&p.port_cfg))
		KOVA_THROW(err, "Failed to create kova_flow_port_cfg");
	std::string const devargs = std::to_string(port_id);
	if (kova_error const err = api.kova_flow_port_cfg_set_devargs(p.port_cfg, devargs.c_str()))
		KOVA_THROW(err, "Failed to set kova_flow_port_cfg devargs");
	if (kova_error const err = api.kova_flow_port_cfg_set_port_id(p.port_cfg, port_id))
		KOVA_THROW(err, "Failed to set kova_flow_port_cfg port_id");
	if (kova_error const err = api.kova_flow_port_cfg_set_dev(p.port_cfg, dev))
		KOVA_THROW(err, "Failed to set kova_flow_cfg dev");
	if (kova_error const err = api.kova_flow_port_start(p.port_cfg, &p.port))
		KOVA_THROW(err, "Failed to start kova flow");
}

// A root pipe whose one entry matches every packet and forwards it to the port's queues.
void build_pipe(const dl::kova_flow_api &api, port_state &p)
{
	// Every record is reset so nothing from an earlier pipe carries over. Matched packets are
	// spread by RSS over p.queues, and misses are dropped.
	p.match = kova_flow_match{};
	p.fwd = kova_flow_fwd{};
	p.fwd.type = KOVA_FLOW_FWD_RSS;
	p.fwd.target.rss.rss_type = KOVA_FLOW_RSS_QUEUES;
	p.fwd.rss_queues = p.queues.data();
	p.fwd.num_of_queues = static_cast<uint32_t>(p.queues.size());
	p.miss = kova_flow_fwd{};
	p.miss.type = KOVA_FLOW_FWD_DROP;
	p.actions = kova_flow_actions{};
	p.actions_list[0] = &p.actions;
	if (kova_error const err = api.kova_flow_pipe_cfg_create(&p.pipe_cfg, p.port))
		KOVA_THROW(err, "Failed to create kova_flow_pipe_cfg");
	if (kova_error const err = api.kova_flow_pipe_cfg_set_name(p.pipe_cfg, "ROOT_PIPE"))
		KOVA_THROW(err, "Failed to set kova_flow_pipe_cfg name");
	if (kova_error const err = api.kova_flow_pipe_cfg_set_type(p.pipe_cfg, KOVA_FLOW_PIPE_BASIC))
		KOVA_THROW(err, "Failed to set kova_flow_pipe_cfg type");
	if (kova_error const err = api.kova_flow_pipe_cfg_set_is_root(p.pipe_cfg, 1))
		KOVA_THROW(err, "Failed to set kova_flow_pipe_cfg is_root");
	if (kova_error const err = api.kova_flow_pipe_cfg_set_match_v1(p.pipe_cfg, &p.match, nullptr))
		KOVA_THROW(err, "Failed to set kova_flow_pipe_cfg match");
	if (kova_error const err =
		    api.kova_flow_pipe_cfg_set_actions_v1(p.pipe_cfg, p.actions_list.data(), nullptr, nullptr, 1))
		KOVA_THROW(err, "Failed to set kova_flow_pipe_cfg actions");
	if (kova_error const err = api.kova_flow_pipe_create_v1(p.pipe_cfg, &p.fwd, &p.miss, &p.pipe))
		KOVA_THROW(err, "Failed to create KOVA Flow pipe");
	if (kova_error const err =
		    api.kova_flow_pipe_add_entry_v1(0, p.pipe, &p.match, &p.actions, nullptr, nullptr, 0, nullptr, &p.entry))
		KOVA_THROW(err, "Failed to add KOVA Flow entry");
	// Processes the pending entry on pipe queue 0 before returning.
	if (kova_error const err = api.kova_flow_entries_process(p.port, 0, 10000, 4))
		KOVA_THROW(err, "Failed to process KOVA Flow entry");
}

// Replaces the port's pipe by one over its current queues (none: no pipe).
void rebuild_pipe(const dl::kova_flow_api &api, port_state &p)
{
	// On failure the partly built pipe is dropped, so the port is left with no pipe at all rather
	// than a broken one.
	drop_pipe(api, p);
	if (p.queues.empty())
		return;
	try {
		build_pipe(api, p);
	} catch (...) {
		drop_pipe(api, p);
		throw;
	}
}

} // namespace

namespace eth_queue_ids {

// Walks the used ids from 128 while they run consecutively; the first gap is the answer. With
// {128, 129, 131} used, the result is 130. id is 32-bit, so when all ids up to 65535 are taken it
// reaches 65536 and throws instead of wrapping.
uint16_t take()
{
	id_pool &pool = ids();
	std::lock_guard const lock{pool.mutex};
	uint32_t id = first_queue_id;
	for (auto it = pool.used.lower_bound(first_queue_id); it != pool.used.end() && *it == id; ++it)
		++id;
	if (id > UINT16_MAX)
		KOVA_THROW(KOVA_ERROR_NO_MEMORY, "No receive queue id left");
	pool.used.insert(static_cast<uint16_t>(id));
	return static_cast<uint16_t>(id);
}

// Erasing an id that is not held does nothing.
void give(uint16_t id) noexcept
{
	id_pool &pool = ids();
	std::lock_guard const lock{pool.mutex};
	pool.used.erase(id);
}

} // namespace eth_queue_ids

// Holds no state of its own; all state is in flows().
eth_flow_ports &eth_flow_ports::instance()
{
	static eth_flow_ports ports;
	return ports;
}

// The lock is held for the whole call. If rebuilding fails, the new queue id is removed. For an
// existing port, the pipe is then rebuilt over its earlier queues; a failed restore is only
// printed and the original exception still propagates. A port opened by this call is closed and
// erased, and the library is shut if nothing now uses it.
void eth_flow_ports::add_queue(kova_dev *dev, uint16_t port_id, uint16_t queue_id)
{
	const dl::kova_flow_api &api = get_flow_api_or_throw();
	flow_state &s = flows();
	std::lock_guard const lock{s.mutex};
	if (s.library_idle())
		init_library(api, s, rxq_messages, 1);
	// operator[] inserts an empty pointer for an unknown port id, which is how new_port is
	// detected.
	auto &slot = s.ports[port_id];
	bool const new_port = !slot;
	try {
		if (new_port) {
			slot = std::make_unique<port_state>();
			open_port(api, *slot, dev, port_id);
		}
		slot->queues.push_back(queue_id);
		try {
			rebuild_pipe(api, *slot);
		} catch (...) {
			slot->queues.pop_back();
			if (!new_port) {
				try {
					rebuild_pipe(api, *slot);
				} catch (const kova::exception &restore) {
					std::fprintf(stderr, "Failed to restore the flow pipe: %s\n", restore.what());
				}
			}
			throw;
		}
	} catch (...) {
		if (new_port) {
			close_port(api, *slot);
			s.ports.erase(port_id);
		}
		if (s.library_idle())
			shut_library(api, s);
		throw;
	}
}

// Returns without change when the flow library is unavailable or the port is unknown. Every copy
// of queue_id is removed. Removing the last queue closes the port, and possibly the library.
void eth_flow_ports::remove_queue(uint16_t port_id, uint16_t queue_id) noexcept
{
	const dl::kova_flow_api *api = nullptr;
	try {
		api = dl::kova_flow_api::singleton();
	} catch (const kova::exception &) {
	}
	if (api == nullptr)
		return;
	flow_state &s = flows();
	std::lock_guard const lock{s.mutex};
	auto const found = s.ports.find(port_id);
	if (found == s.ports.end())
		return;
	port_state &p = *found->second;
	p.queues.erase(std::remove(p.queues.begin(), p.queues.end(), queue_id), p.queues.end());
	if (p.queues.empty()) {
		close_port(*api, p);
		s.ports.erase(found);
		if (s.library_idle())
			shut_library(*api, s);
		return;
	}
	// A failed rebuild leaves the port open with no pipe, since rebuild_pipe drops the partial
	// one.
	try {
		rebuild_pipe(*api, p);
	} catch (const kova::exception &e) {
		std::fprintf(stderr, "Failed to rebuild the flow pipe: %s\n", e.what());
	}
}

// messages and pipe_queues are used only when this call initialises the library. After add_queue
// has already started it, the library keeps its one pipe queue.
void eth_flow_ports::acquire_library(const flow_library_messages &messages, uint16_t pipe_queues)
{
	const dl::kova_flow_api &api = get_flow_api_or_throw();
	flow_state &s = flows();
	std::lock_guard const lock{s.mutex};
	if (s.library_idle())
		init_library(api, s, messages, pipe_queues);
	++s.library_users;
}

// An unmatched release is ignored. If the library handle cannot be obtained, the count still drops
// but nothing is shut down.
void eth_flow_ports::release_library() noexcept
{
	const dl::kova_flow_api *api = nullptr;
	try {
		api = dl::kova_flow_api::singleton();
	} catch (const kova::exception &) {
	}
	flow_state &s = flows();
	std::lock_guard const lock{s.mutex};
	if (s.library_users == 0)
		return;
	--s.library_users;
	if (api != nullptr && s.library_idle())
		shut_library(*api, s);
}

} // namespace kova::bench::utility
