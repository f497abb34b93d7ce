// Tests for companion/api/message_buffer.cpp.
#include "companion/api/message_buffer.hpp"

#include "kova_exception.hpp"
#include "protocol_test_support.hpp"
#include "support/kova_throws.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

using kova::bench::companion::api::get_expected_content_size;
using kova::bench::companion::api::message_buffer;
using kova::bench::companion::api::version;
using kova::bench::companion::api::test::body_of;
using kova::bench::companion::api::test::bytes;
using kova::bench::utility::span;
using string_map = std::unordered_map<std::string, std::string>;

namespace {

// A frame made of a zeroed header and the given body bytes.
message_buffer frame_with_body(const std::vector<char> &body)
{
	// The 24 zero bytes fill the whole header: bytes 0–7 hold the version, 8–11 the type id, 12–19
	// the message id and 20–23 the length, as the built frame at the end of this file shows. A
	// zero length field makes get_expected_content_size report 0, and read_body offsets count from
	// the first byte after these 24.
	std::vector<char> content(24, '\0');
	content.insert(content.end(), body.begin(), body.end());
	return message_buffer{std::move(content)};
}

// Checks that the call throws KOVA_ERROR_IO_FAILED with exactly this text. The trace names the
// case, so a failure points at its row.
void expect_read_failure(const char *what, const std::function<void()> &read, const std::string &text)
{
	SCOPED_TRACE(what);
	EXPECT_KOVA_THROW(read(), KOVA_ERROR_IO_FAILED, text);
}

} // namespace

// A header field is read only when all of its bytes are present; otherwise it reads as 0. With 6
// bytes of ones, the major version at 0–3 reads 0x01010101, but the minor version at 4–7 lacks two
// bytes and reads 0. With 23 bytes every field up to the message id fits, while the length field
// at 20–23 is one byte short.
TEST(message_buffer, short_frames_read_their_header_fields_as_zero)
{
	struct row {
		size_t size;
		version expected_version;
		uint32_t type_id;
		uint64_t id;
	};
	// Every byte holds 1, so a field that fits reads as its big-endian ones.
	for (const row &r : {row{0, {0, 0}, 0, 0}, row{3, {0, 0}, 0, 0}, row{6, {0x01010101, 0}, 0, 0},
			     row{11, {0x01010101, 0x01010101}, 0, 0}, row{19, {0x01010101, 0x01010101}, 0x01010101, 0},
			     row{23, {0x01010101, 0x01010101}, 0x01010101, 0x0101010101010101}}) {
		SCOPED_TRACE(r.size);
		message_buffer const buffer{std::vector<char>(r.size, 1)};
		EXPECT_EQ(buffer.get_api_version(), r.expected_version);
		EXPECT_EQ(buffer.get_message_type_id(), r.type_id);
		EXPECT_EQ(buffer.get_message_id(), r.id);
		EXPECT_TRUE(buffer.get_body().empty());
		// A frame shorter than the header has an empty body span with no pointer at all, not a
		// span pointing past the content.
		EXPECT_EQ(buffer.get_body().data(), nullptr);
		// Even 23 bytes give 0 here, so a reader that loops until the size is nonzero, such as
		// read_frame, keeps reading instead of trusting a partial length field.
		EXPECT_EQ(get_expected_content_size(span<char const>{buffer.get_content()}), 0u);
	}
}

TEST(message_buffer, header_setters_create_a_zeroed_header_and_keep_the_body)
{
	message_buffer buffer;
	buffer.set_message_type_id(20);
	// On an empty buffer the setter first makes a zeroed 24-byte header and then writes 20
	// big-endian into bytes 8–11, so only byte 11 is nonzero.
	EXPECT_EQ(buffer.get_content(), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

	buffer.set_api_version({1, 24});
	buffer.set_message_id(0x0102030405060708);
	buffer.append_body(uint32_t{7});
	// Setting a header field after the body exists rewrites those header bytes in place. The four
	// body bytes of 7 stay where they are.
	buffer.set_message_type_id(3);
	EXPECT_EQ(buffer.get_api_version(), (version{1, 24}));
	EXPECT_EQ(buffer.get_message_type_id(), 3u);
	EXPECT_EQ(buffer.get_message_id(), 0x0102030405060708u);
	EXPECT_EQ(body_of(buffer), bytes({0, 0, 0, 7}));
	// Neither the setters nor append_body maintain the length field; it stays 0 until
	// set_expected_content_size is called.
	EXPECT_EQ(get_expected_content_size(span<char const>{buffer.get_content()}), 0u);

	buffer.set_expected_content_size();
	// The 24 header bytes plus the 4-byte body give 28.
	EXPECT_EQ(get_expected_content_size(span<char const>{buffer.get_content()}), 28u);
}

TEST(message_buffer, expected_content_size_of_a_bare_header_is_24)
{
	message_buffer buffer{version{1, 24}, 5, 0};
	buffer.set_expected_content_size();
	auto const &content = buffer.get_content();
	ASSERT_EQ(content.size(), 24u);
	// 24 is 0x18, written big-endian into the last four header bytes.
	EXPECT_EQ(std::vector<char>(content.begin() + 20, content.end()), bytes({0, 0, 0, 0x18}));
}

TEST(message_buffer, appended_items_are_length_prefixed_big_endian)
{
	message_buffer buffer{version{1, 24}, 1, 0};
	buffer.append_body(std::string{"abc"});
	buffer.append_body(std::string{});
	buffer.append_body(uint64_t{0x0102030405060708});
	buffer.append_body(std::vector<char>{'x'});
	buffer.append_body(string_map{});
	// Strings and byte vectors take an 8-byte big-endian length and then their bytes. A uint64_t
	// takes 8 bytes, and an empty map is an 8-byte zero count. In all, 11 + 8 + 8 + 9 + 8 = 44
	// bytes.
	EXPECT_EQ(body_of(buffer), bytes({0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0,
					  1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(message_buffer, clear_and_set_body)
{
	message_buffer buffer{bytes({1, 2, 3})};
	buffer.clear_body();
	// A 3-byte content has no body to clear, so it stays as it is.
	EXPECT_EQ(buffer.get_content().size(), 3u);
	buffer.set_body(span<char const>{"hi", 2});
	// set_body pads the header out to 24 bytes, keeping the bytes already there, then writes the
	// body length-prefixed: 24 + 8 + 2.
	EXPECT_EQ(buffer.get_content().size(), 24u + 8 + 2);
	EXPECT_EQ(buffer.get_content()[0], 1);
	EXPECT_EQ(body_of(buffer), bytes({0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}));

	// The new body may be taken from the old one.
	buffer.set_body(buffer.get_body().subspan(8));
	// The argument points into the very bytes being replaced, yet the body comes out unchanged.
	EXPECT_EQ(body_of(buffer), bytes({0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'}));

	buffer.clear_body();
	// clear_body keeps the 24-byte header, whereas clear_content removes everything.
	EXPECT_EQ(buffer.get_content().size(), 24u);
	buffer.clear_content();
	EXPECT_TRUE(buffer.get_content().empty());
}

TEST(message_buffer, numbers_are_read_only_when_they_fit)
{
	for (size_t offset : {0u, 3u}) {
		SCOPED_TRACE(offset);
		std::vector<char> body(offset, 0);
		for (char c : bytes({0xde, 0xad, 0xbe, 0xef}))
			body.push_back(c);
		message_buffer const exact = frame_with_body(body);
		size_t at = offset;
		uint32_t value = 0;
		// A uint32_t is read big-endian at the body offset, and `at` moves on by 4.
		EXPECT_TRUE(exact.read_body(at, value));
		EXPECT_EQ(value, 0xdeadbeefu);
		EXPECT_EQ(at, offset + 4);

		body.pop_back();
		message_buffer const short_by_one = frame_with_body(body);
		at = offset;
		value = 1;
		// With only three of the four bytes present the read fails and leaves both `at` and the
		// target untouched. An 8-byte read at the same place fails as well.
		EXPECT_FALSE(short_by_one.read_body(at, value));
		EXPECT_EQ(at, offset);
		EXPECT_EQ(value, 1u);
		uint64_t wide = 0;
		EXPECT_FALSE(short_by_one.read_body(at, wide));
	}

	// An offset beyond the body does not wrap around.
	size_t at = std::numeric_limits<size_t>::max() - 2;
	uint32_t value = 0;
	// (max − 2) + 4 would wrap to 1, a position inside this 4-byte body, so the read has to fail
	// rather than use the wrapped end.
	EXPECT_FALSE(frame_with_body(bytes({1, 2, 3, 4})).read_body(at, value));
}

TEST(message_buffer, byte_runs_that_do_not_fit_leave_offset_and_target_alone)
{
	struct row {
		const char *name;
		std::vector<char> body;
	};
	// Each case breaks the 8-byte length prefix. The first declares a length of 4 with only 3
	// bytes following. The second cuts the prefix itself to 4 bytes. In the third, at + 8 + length
	// would overflow.
	std::vector<row> const rows{
		{"one byte past the end", bytes({0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c'})},
		{"length cut short", bytes({0, 0, 0, 0})},
		{"length near 2^64", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'a'})},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		message_buffer const buffer = frame_with_body(r.body);
		size_t at = 0;
		std::string text = "kept";
		std::vector<char> vec{'k'};
		EXPECT_FALSE(buffer.read_body(at, text));
		EXPECT_FALSE(buffer.read_body(at, vec));
		// A failed string or vector read changes neither the offset nor the target. The throwing
		// form reports the offset at which the read started.
		EXPECT_EQ(at, 0u);
		EXPECT_EQ(text, "kept");
		EXPECT_EQ(vec, std::vector<char>{'k'});
		expect_read_failure(r.name, [&] { buffer.read_body_or_throw(at, text); },
				    "Failed to read from body (offset: 0)");
	}

	// Reading from offset 1 skips the leading 9. The length 3 sits in bytes 1–8 and 'abc' in 9–11,
	// so `at` ends at 12 and the trailing 7 stays unread.
	message_buffer const good = frame_with_body(bytes({9, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 7}));
	size_t at = 1;
	std::string text;
	EXPECT_TRUE(good.read_body(at, text));
	EXPECT_EQ(text, "abc");
	EXPECT_EQ(at, 12u);
}

TEST(message_buffer, string_maps_round_trip_and_merge_into_the_target)
{
	message_buffer buffer{version{1, 24}, 11, 0};
	string_map const written{{"k", "z"}, {"b", ""}, {"", "empty key"}};
	buffer.append_body(written);

	string_map target{{"a", "x"}, {"k", "y"}};
	size_t at = 0;
	ASSERT_TRUE(buffer.read_body(at, target));
	EXPECT_EQ(at, buffer.get_body().size());
	// Decoded entries are merged into what the map already held: 'a' survives, 'k' takes the
	// decoded 'z' over its old 'y', and an empty key or empty value is kept like any other.
	EXPECT_EQ(target, (string_map{{"a", "x"}, {"k", "z"}, {"b", ""}, {"", "empty key"}}));
}

TEST(message_buffer, a_repeated_key_keeps_its_first_value)
{
	message_buffer const buffer = frame_with_body(bytes({0, 0, 0, 0, 0, 0, 0, 2,				  //
							     0, 0, 0, 0, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 1, '1', //
							     0, 0, 0, 0, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 1, '2'}));
	string_map target;
	size_t at = 0;
	ASSERT_TRUE(buffer.read_body(at, target));
	// Within one encoded map the second 'k' does not replace the first. A key already present in
	// the target, by contrast, is overwritten by the decoded value.
	EXPECT_EQ(target, (string_map{{"k", "1"}}));
}

TEST(message_buffer, an_empty_map_is_eight_zero_bytes)
{
	message_buffer buffer{version{1, 24}, 11, 0};
	buffer.append_body(string_map{});
	EXPECT_EQ(body_of(buffer), std::vector<char>(8, 0));
	string_map target{{"a", "x"}};
	size_t at = 0;
	ASSERT_TRUE(buffer.read_body(at, target));
	// Reading a zero count consumes exactly its 8 bytes and adds nothing to the target.
	EXPECT_EQ(at, 8u);
	EXPECT_EQ(target, (string_map{{"a", "x"}}));
}

TEST(message_buffer, malformed_or_oversized_maps_leave_offset_and_target_alone)
{
	// Encodes one entry as two length-prefixed strings by appending them to a scratch buffer and
	// keeping only its body bytes.
	auto entry = [](const std::string &key, const std::string &value) {
		message_buffer item{version{1, 24}, 0, 0};
		item.append_body(key);
		item.append_body(value);
		auto body = item.get_body();
		return std::vector<char>(body.begin(), body.end());
	};
	// Builds a map body: the 8-byte count, which need not match the number of entries, followed by
	// the given entries.
	auto map_body = [](uint64_t count, const std::vector<std::vector<char>> &entries) {
		message_buffer item{version{1, 24}, 0, 0};
		item.append_body(count);
		std::vector<char> body(item.get_body().begin(), item.get_body().end());
		for (const auto &e : entries)
			body.insert(body.end(), e.begin(), e.end());
		return body;
	};
	std::string const long_key(kova::bench::companion::api::max_string_map_key_size + 1, 'k');
	std::string const long_value(kova::bench::companion::api::max_string_map_value_size + 1, 'v');
	std::vector<char> cut_short = map_body(1, {entry("a", "12345")});
	// Dropping the last byte cuts the value '12345' short, while the count and lengths still
	// promise it.
	cut_short.pop_back();
	struct row {
		const char *name;
		std::vector<char> body;
		std::string text;
	};
	// The first two cases fail for want of bytes; the rest are refused against the size limits
	// with their own text, under the same IO_FAILED code. A count one over max_string_map_entries
	// is refused even though no entries follow, so the count is checked before any entry is read.
	std::vector<row> const rows{
		{"3 announced, 2 held", map_body(3, {entry("a", "1"), entry("b", "2")}),
		 "Failed to read from body (offset: 0)"},
		{"value cut short", cut_short, "Failed to read from body (offset: 0)"},
		{"count near 2^64", map_body(std::numeric_limits<uint64_t>::max(), {entry("a", "1")}),
		 "String map exceeds its limits (offset: 0)"},
		{"too many entries", map_body(kova::bench::companion::api::max_string_map_entries + 1, {}),
		 "String map exceeds its limits (offset: 0)"},
		{"key too long", map_body(1, {entry(long_key, "1")}), "String map exceeds its limits (offset: 0)"},
		{"value too long", map_body(1, {entry("a", long_value)}), "String map exceeds its limits (offset: 0)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		message_buffer const buffer = frame_with_body(r.body);
		string_map target{{"a", "x"}};
		size_t at = 0;
		EXPECT_FALSE(buffer.read_body(at, target));
		EXPECT_EQ(at, 0u);
		// Even when whole entries were read before the failure, as in '3 announced, 2 held', none
		// of them reaches the target.
		EXPECT_EQ(target, (string_map{{"a", "x"}}));
		expect_read_failure(r.name, [&] { buffer.read_body_or_throw(at, target); }, r.text);
	}
}

TEST(message_buffer, constructors_and_set_content_copy_or_take_the_bytes)
{
	std::vector<char> const source = bytes({1, 2, 3});
	message_buffer from_span{span<char const>{source}};
	message_buffer from_vector{std::vector<char>{source}};
	EXPECT_EQ(from_span.get_content(), source);
	EXPECT_EQ(from_vector.get_content(), source);

	from_span.set_content(bytes({4}));
	EXPECT_EQ(from_span.get_content(), bytes({4}));
	// Setting the content from a span over, or a reference to, the buffer's own bytes leaves those
	// bytes intact.
	from_span.set_content(span<char const>{from_span.get_content()});
	EXPECT_EQ(from_span.get_content(), bytes({4}));
	from_span.set_content(from_span.get_content());
	EXPECT_EQ(from_span.get_content(), bytes({4}));

	message_buffer const built{version{1, 24}, 20, 5};
	// Version 1.24, type id 20 and message id 5, each big-endian, followed by a zero length field.
	EXPECT_EQ(built.get_content(),
		  bytes({0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}));
}
