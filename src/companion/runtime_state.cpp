/*
 * Keeps what the companion owns for the benchmark: exported memory regions and the worker pool.
 * Each region is an aligned_buffer in m_buffers, with its map at the same index in m_mmaps.
 * create_regions grows both vectors together, and on failure release_from cuts both back to where
 * the request began, so regions from earlier requests survive. Before anything is allocated, a
 * request is capped by max_request_bytes. Teardown order matters: the pool goes first, and every
 * map goes before the buffer it covers.
 */
#include "companion/runtime_state.hpp"

#include "kova_exception.hpp"

#include <kova/mmap.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kova::bench::companion {
namespace {

// Registered and exported for PCI access by the peer.
constexpr uint32_t region_permissions = 32;

void throw_if_too_large(uint64_t count, uint64_t size)
{
	uint64_t const limit = runtime_state::max_request_bytes();
	// The division form cannot overflow the way count * size could. With a limit of 8589934592 and
	// a size of 4096, counts up to 2097152 pass. A size of 0 always passes.
	if (size != 0 && count > limit / size)
		KOVA_THROW(KOVA_ERROR_NO_MEMORY, "Requested remote memory of " + std::to_string(count) + " x " +
							 std::to_string(size) + " bytes is too large (limit " +
							 std::to_string(limit) + " bytes)");
}

// When the process can open no more files: what limit stopped the request, and where.
std::string file_limit_note(std::size_t made, std::size_t count)
{
	// This checks whether one more descriptor can be opened. Only EMFILE, the per-process limit,
	// earns a note; success or any other errno gives an empty one.
	int const probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (probe >= 0) {
		::close(probe);
		return {};
	}
	if (errno != EMFILE)
		return {};
	rlimit limit{};
	::getrlimit(RLIMIT_NOFILE, &limit);
	return " The companion reached its limit of " + std::to_string(limit.rlim_cur) +
	       " open files (RLIMIT_NOFILE) after " + std::to_string(made) + " of " + std::to_string(count) +
	       " regions.";
}

} // namespace

runtime_state::runtime_state() = default;

runtime_state::~runtime_state()
{
	m_pool.reset();
	destroy_all_mmaps();
}

uint64_t runtime_state::max_request_bytes() noexcept
{
	long const pages = ::sysconf(_SC_PHYS_PAGES);
	long const page_size = ::sysconf(_SC_PAGESIZE);
	// When sysconf cannot tell, the cap falls back to the largest 32-bit value, because a cap of 0
	// would refuse every request of nonzero size.
	if (pages <= 0 || page_size <= 0)
		return std::numeric_limits<uint32_t>::max();
	// Halving the page count before multiplying keeps the product in range. For example, 4194304
	// pages of 4096 bytes give 2097152 x 4096 = 8589934592 bytes.
	return static_cast<uint64_t>(pages) / 2 * static_cast<uint64_t>(page_size);
}

std::vector<char> runtime_state::export_mmap(kova_mmap *mmap, kova_dev *dev)
{
	const void *descriptor = nullptr;
	std::size_t length = 0;
	if (kova_error const err = kova_mmap_export_pci(mmap, dev, &descriptor, &length))
		KOVA_THROW(err, "Unable to export memory map.");
	auto const *bytes = static_cast<const char *>(descriptor);
	// The descriptor's bytes are copied out, so the result does not point into memory the SDK
	// keeps.
	return std::vector<char>(bytes, bytes + length);
}

template <typename Make>
std::vector<utility::remote_mmap_definition> runtime_state::create_regions(std::size_t count, Make make_buffer)
{
	std::vector<utility::remote_mmap_definition> result;
	result.reserve(count);
	std::size_t const first = m_buffers.size();
	try {
		// Reserving both vectors before the loop keeps the push_backs from reallocating midway. A
		// failed reservation reaches the catch with nothing of this request to release.
		m_buffers.reserve(first + count);
		m_mmaps.reserve(first + count);
		auto const devices = get_devices();
		if (devices.empty() && count != 0)
			KOVA_THROW(KOVA_ERROR_BAD_STATE, "Unable to create memory regions: no device is open");
		for (std::size_t i = 0; i != count; ++i) {
			m_buffers.push_back(make_buffer(i));
			// The map covers the buffer on every open device, but the descriptor is exported for
			// devices[0] only.
			m_mmaps.push_back(utility::make_mmap(m_buffers.back(), devices, region_permissions));
			result.push_back(utility::remote_mmap_definition{export_mmap(m_mmaps.back().get(), devices[0])});
		}
	} catch (const kova::exception &e) {
		// Asked before the release, which gives the files back.
		std::string const note = file_limit_note(result.size(), count);
		release_from(first);
		if (note.empty())
			throw;
		// The code the SDK gave is kept, and the file-limit note is appended to its text.
		KOVA_THROW(e.code(), e.what() + note);
	} catch (...) {
		release_from(first);
		throw;
	}
	return result;
}

std::vector<utility::remote_mmap_definition>
runtime_state::create_mmaps(utility::span<const utility::span<char const>> contents)
{
	uint64_t total = 0;
	for (auto const &content : contents)
		total += content.size();
	throw_if_too_large(1, total);
	// The buffer takes a copy of the content, so the caller's spans need only live until this call
	// returns.
	return create_regions(contents.size(), [&contents](std::size_t i) {
		return aligned_buffer{contents[i].data(), contents[i].size()};
	});
}

std::vector<utility::remote_mmap_definition> runtime_state::create_mmaps(const std::vector<std::vector<char>> &contents)
{
	// Each inner vector is viewed as a span over its bytes, so no content is copied before the
	// regions are made.
	std::vector<utility::span<char const>> views(contents.begin(), contents.end());
	return create_mmaps(utility::span<const utility::span<char const>>{views});
}

std::vector<utility::remote_mmap_definition> runtime_state::create_mmaps(uint32_t count, uint32_t size)
{
	// Size 0 is refused here because throw_if_too_large lets it through.
	if (size == 0)
		KOVA_THROW(KOVA_ERROR_INVALID_VALUE, "Unable to create memory regions of 0 bytes");
	throw_if_too_large(count, size);
	return create_regions(count, [size](std::size_t) { return aligned_buffer{size}; });
}

void runtime_state::release_from(std::size_t first) noexcept
{
	// Maps are popped before buffers, newest first, so no map outlives the memory it covers.
	while (m_mmaps.size() > first)
		m_mmaps.pop_back();
	while (m_buffers.size() > first)
		m_buffers.pop_back();
}

void runtime_state::destroy_all_mmaps() noexcept
{
	// Every map is reset, in creation order, before any buffer is freed.
	for (auto &mmap : m_mmaps)
		mmap.reset();
	m_mmaps.clear();
	m_buffers.clear();
	// Blocks below the allocator's mapping threshold stay in its heap unless handed back.
	::malloc_trim(0);
}

void runtime_state::configure_worker_pool(const std::vector<uint16_t> &cores)
{
	// A pool may be replaced when it has no active workers or does not exist. The new pool is
	// built before the old one is released, so a throwing construction leaves the old pool in
	// place.
	if (m_pool != nullptr && m_pool->get_active_worker_count() != 0)
		KOVA_THROW(KOVA_ERROR_IN_USE, "Cannot configure worker pool. " +
						      std::to_string(m_pool->get_active_worker_count()) +
						      " workers are running.");
	auto replacement = std::make_unique<worker::pool>(cores);
	m_pool = std::move(replacement);
}

} // namespace kova::bench::companion
