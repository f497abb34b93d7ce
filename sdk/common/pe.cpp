// Progress engine: creation, contexts, notification. The progress call itself is in datapath.cpp.
#include "engine.hpp"
#include "pe_wake_engine.hpp"
#include "test_state.hpp"

#include <kova_internal/capability.hpp>
#include <kova_internal/sdk_log.hpp>

#include <kova/error.h>
#include <kova/pe.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <new>

using kova::sdk::control_call;

namespace kova::sdk {

// Runs a progress engine around an eventfd, an epoll notification handle over that eventfd, a
// doubly linked list of connected contexts and a queue of ready tasks. Creation opens the eventfd
// before the handle that watches it. request_notification either signals at once, when tasks are
// ready or an arm hook reports progress, or sets armed; pe_signal clears armed and adds one to the
// eventfd. Destroying an engine that still has contexts drops their tasks with BAD_STATE, detaches
// the contexts and still frees the engine, while returning BAD_STATE.
bool pe_signal(kova_pe *pe) noexcept
{
	uint64_t const one = 1;
	pe->armed = 0;
	return ::write(pe->event_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

} // namespace kova::sdk

namespace {

// The context must be connected to pe. num_polled goes down here for the same contexts whose
// connection raised it.
void unlink_ctx(kova_pe *pe, kova_ctx *ctx) noexcept
{
	if (ctx->pe_prev != nullptr)
		ctx->pe_prev->pe_next = ctx->pe_next;
	else
		pe->contexts = ctx->pe_next;
	if (ctx->pe_next != nullptr)
		ctx->pe_next->pe_prev = ctx->pe_prev;
	ctx->pe_prev = nullptr;
	ctx->pe_next = nullptr;
	ctx->pe = nullptr;
	if (kova::sdk::has_poll_hook(ctx))
		--pe->num_polled;
}

// Takes every in-flight task of the context out of flight without a callback.
void abandon_tasks(kova_pe *pe, kova_ctx *ctx) noexcept
{
	// Walking links, not nodes, removes a task at the head without a special case.
	kova_task **link = &pe->ready_head;
	kova_task *previous = nullptr;
	while (*link != nullptr) {
		kova_task *task = *link;
		if (task->kind->ctx == ctx) {
			*link = task->next;
			task->next = nullptr;
			task->in_flight = 0;
			task->status = KOVA_ERROR_BAD_STATE;
		} else {
			previous = task;
			link = &task->next;
		}
	}
	// The tail becomes the last kept task, or null when none is left. With a ready queue A(ctx)
	// B(other) C(ctx), only B stays, and it is the tail.
	pe->ready_tail = previous;
	// The pending tasks are all this context's own; they are dropped with no callback and status
	// BAD_STATE.
	for (kova_task *task = ctx->pending_head; task != nullptr;) {
		kova_task *next = task->next;
		task->next = nullptr;
		task->in_flight = 0;
		task->status = KOVA_ERROR_BAD_STATE;
		task = next;
	}
	ctx->pending_head = nullptr;
	ctx->pending_tail = nullptr;
	ctx->num_inflight = 0;
}

} // namespace

KOVA_EXPORT kova_error kova_pe_create(kova_pe **pe)
{
	if (pe == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_pe_create"))
		return forced;
	auto *engine = new (std::nothrow) kova_pe{};
	if (engine == nullptr)
		return KOVA_ERROR_NO_MEMORY;
	engine->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (engine->event_fd < 0) {
		delete engine;
		return KOVA_ERROR_OPERATING_SYSTEM;
	}
	// pe_wake_open adds event_fd to the epoll handle, so it must run after the eventfd exists.
	if (!kova::sdk::pe_wake_open(engine)) {
		::close(engine->event_fd);
		delete engine;
		return KOVA_ERROR_OPERATING_SYSTEM;
	}
	try {
		// If registration throws, the handle and the eventfd are closed in reverse order of
		// opening.
		kova::sdk::test::register_pe(engine);
	} catch (...) {
		kova::sdk::pe_wake_close(engine);
		::close(engine->event_fd);
		delete engine;
		return KOVA_ERROR_NO_MEMORY;
	}
	*pe = engine;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_pe_destroy(kova_pe *pe)
{
	if (pe == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_pe_destroy")) {
		kova::sdk::test::keep_refused(pe);
		return forced;
	}
	kova_error result = KOVA_SUCCESS;
	if (pe->contexts != nullptr) {
		kova::sdk::log(KOVA_LOG_LEVEL_WARNING, "kova_pe_destroy: contexts still connected; detaching them");
		kova::sdk::test::note_refused_release();
		result = KOVA_ERROR_BAD_STATE;
		// Each pass unlinks the head context, so the loop ends once the list is empty.
		while (pe->contexts != nullptr) {
			kova_ctx *ctx = pe->contexts;
			abandon_tasks(pe, ctx);
			unlink_ctx(pe, ctx);
			if (ctx->state != KOVA_CTX_STATE_IDLE)
				kova::sdk::ctx_finish_stop(ctx);
		}
	}
	kova::sdk::test::retire_pe(pe);
	// The watches are detached without epoll_ctl calls, because the handle is closed next.
	kova::sdk::pe_wake_close(pe);
	::close(pe->event_fd);
	delete pe;
	return result;
}

KOVA_EXPORT kova_error kova_pe_connect_ctx(kova_pe *pe, kova_ctx *ctx)
{
	if (pe == nullptr || ctx == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	if (kova_error const forced = control_call("kova_pe_connect_ctx"))
		return forced;
	// A context can join only one engine, and only while it is idle.
	if (ctx->pe != nullptr || ctx->state != KOVA_CTX_STATE_IDLE)
		return KOVA_ERROR_BAD_STATE;
	ctx->pe = pe;
	ctx->pe_prev = nullptr;
	ctx->pe_next = pe->contexts;
	if (pe->contexts != nullptr)
		pe->contexts->pe_prev = ctx;
	pe->contexts = ctx;
	if (kova::sdk::has_poll_hook(ctx))
		++pe->num_polled;
	return KOVA_SUCCESS;
}

namespace kova::sdk {

void pe_disconnect(kova_ctx *ctx) noexcept
{
	if (ctx->pe != nullptr)
		unlink_ctx(ctx->pe, ctx);
}

} // namespace kova::sdk

KOVA_EXPORT kova_error kova_pe_get_notification_handle(const kova_pe *pe, int *handle)
{
	if (pe == nullptr || handle == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	*handle = pe->wake_fd;
	return KOVA_SUCCESS;
}

KOVA_EXPORT kova_error kova_pe_request_notification(kova_pe *pe)
{
	if (pe == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	bool const held = kova::sdk::test::active() && kova::sdk::test::completions_held();
	// Arm hooks are consulted only when no task is ready. When a hook reports progress, the engine
	// signals now instead of arming.
	if (held || (pe->ready_head == nullptr && !kova::sdk::pe_wake_arm_contexts(pe))) {
		pe->armed = 1;
		return KOVA_SUCCESS;
	}
	return kova::sdk::pe_signal(pe) ? KOVA_SUCCESS : KOVA_ERROR_OPERATING_SYSTEM;
}

KOVA_EXPORT kova_error kova_pe_clear_notification(kova_pe *pe, int /*handle*/)
{
	if (pe == nullptr)
		return KOVA_ERROR_INVALID_VALUE;
	// armed is cleared first; the signalled edges are then taken off the handle.
	pe->armed = 0;
	return kova::sdk::pe_wake_clear(pe) ? KOVA_SUCCESS : KOVA_ERROR_OPERATING_SYSTEM;
}
