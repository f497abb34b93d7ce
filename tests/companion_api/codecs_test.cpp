// Tests for companion/api/v1/codecs.cpp.
#include "companion/api/v1/codecs.hpp"

#include "kova_exception.hpp"
#include "protocol_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace api = kova::bench::companion::api;
namespace v1 = kova::bench::companion::api::v1;
using api::message_buffer;
using api::version;
using api::test::body_of;
using api::test::bytes;
using api::test::decoded;
using api::test::encoded;
using api::test::header;

namespace {

using all_types = v1::message_types;

// The type ids whose decoder accepts the frame.
std::vector<uint32_t> accepting_decoders(const message_buffer &buffer)
{
	std::vector<uint32_t> ids;
	// A fold expression runs one lambda per type of v1::message_types. Each lambda decodes the
	// frame into a default-constructed message of that type and keeps the type id when no
	// kova::exception is thrown.
	std::apply(
		[&](auto... type) {
			(
				[&] {
					using T = decltype(type);
					try {
						T message{};
						v1::decode_api_message(buffer, message);
						ids.push_back(T::type_id);
					} catch (const kova::exception &) {
					}
				}(),
				...);
		},
		all_types{});
	return ids;
}

// Returns the what() text of the decoding failure and checks that its code is
// KOVA_ERROR_INVALID_VALUE. A decode that succeeds returns "no exception", which can never equal
// an expected error text.
template <typename T>
std::string decode_error(const message_buffer &buffer)
{
	try {
		T message{};
		v1::decode_api_message(buffer, message);
	} catch (const kova::exception &e) {
		EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
		return e.what();
	}
	return "no exception";
}

// A hand-built frame with any version, type and raw body, so tests can feed the decoders bodies
// that no encoder would produce.
message_buffer frame(uint32_t major, uint32_t minor, uint32_t type_id, const std::vector<char> &body)
{
	std::vector<char> content = header(major, minor, type_id, 0, 0);
	content.insert(content.end(), body.begin(), body.end());
	return message_buffer{std::move(content)};
}

// Encodes `message` and checks that the header carries version 1.24, the type id and the message
// id. Also checks that no other type's decoder accepts the frame, and that decoding gives back the
// id plus whatever fields `same` compares.
template <typename T, typename Same>
void check_round_trip(const T &message, Same same)
{
	SCOPED_TRACE(std::string{T::type_name});
	message_buffer const buffer = encoded(message);
	EXPECT_EQ(buffer.get_api_version(), (version{1, 24}));
	EXPECT_EQ(buffer.get_message_type_id(), T::type_id);
	EXPECT_EQ(buffer.get_message_id(), message.id);
	// If another type's decoder accepted this frame, its id would appear here beside T's.
	EXPECT_EQ(accepting_decoders(buffer), std::vector<uint32_t>{T::type_id});
	T const back = decoded<T>(buffer);
	EXPECT_EQ(back.id, message.id);
	EXPECT_TRUE(same(back, message));
}

// For types that hold only an id: any two decoded copies count as alike, and the encoded body must
// be empty.
template <typename T>
void check_bodyless_round_trip(uint64_t id)
{
	T message{};
	message.id = id;
	check_round_trip(message, [](const T &, const T &) { return true; });
	EXPECT_TRUE(encoded(message).get_body().empty());
}

} // namespace

TEST(v1_codecs, golden_frames)
{
	// Golden bytes pin the exact wire layout of a complete frame, header first, with every integer
	// big-endian.
	message_buffer stop = encoded(v1::stop_worker_request{5, 2});
	EXPECT_EQ(stop.get_content(), bytes({0, 0, 0, 1, 0, 0, 0, 0x18, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 5,
					     0, 0, 0, 0x1c, 0, 0, 0, 2}));

	// encode_api_message alone leaves header bytes 20 to 23 zero, while the golden frame from
	// encoded() has them filled.
	message_buffer unsent;
	v1::encode_api_message(v1::stop_worker_request{5, 2}, unsent);
	EXPECT_EQ(std::vector<char>(unsent.get_content().begin() + 20, unsent.get_content().begin() + 24),
		  bytes({0, 0, 0, 0}));

	// One supported version is encoded as a u64 count of 1, followed by the major and minor as a
	// u32 each.
	message_buffer const hello = encoded(v1::hello_request{0, {{1, 24}}});
	EXPECT_EQ(body_of(hello), bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x18}));

	message_buffer const bye = encoded(v1::bye_request{0});
	// A bodyless message is exactly its header: version 1.24, type 5, id 0.
	EXPECT_EQ(bye.get_content(), header(1, 24, 5, 0, 24));

	// Messages of several fields: each field in its place on the wire (u32 big-endian; a string is
	// a u64 length and its bytes; a map a u64 count of pairs).
	EXPECT_EQ(body_of(encoded(v1::error_response{7, 16, "ab"})),
		  bytes({0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
	EXPECT_EQ(body_of(encoded(v1::create_uninitialized_remote_mmaps_request{7, 3, 0x1000})),
		  bytes({0, 0, 0, 3, 0, 0, 0x10, 0}));
	// An empty map still writes its u64 count of zero after the u32 worker id.
	EXPECT_EQ(body_of(encoded(v1::create_worker_response{7, 9, {}})), bytes({0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(body_of(encoded(v1::create_worker_request{7, "rx", {}})),
		  bytes({0, 0, 0, 0, 0, 0, 0, 2, 'r', 'x', 0, 0, 0, 0, 0, 0, 0, 0}));

	message_buffer const environment = encoded(v1::get_environment_information_response{3, {}});
	// An empty map is eight zero bytes and decodes back to an empty map.
	EXPECT_EQ(body_of(environment), std::vector<char>(8, 0));
	EXPECT_TRUE(decoded<v1::get_environment_information_response>(environment).information.empty());
}

TEST(v1_codecs, every_message_type_round_trips)
{
	auto const same_error = [](const auto &a, const auto &b) { return a == b; };
	// error_response and hello_response are compared whole with ==; the other types compare only
	// their payload fields.
	check_round_trip(v1::error_response{1, 16, "Not found: \"x\"\n"}, same_error);
	check_round_trip(v1::hello_response{2, {{1, 24}, {2, 0}}}, same_error);
	check_round_trip(v1::hello_request{3, {{1, 24}}}, [](const auto &a, const auto &b) {
		return a.supported_api_versions == b.supported_api_versions;
	});
	check_bodyless_round_trip<v1::bye_response>(4);
	check_bodyless_round_trip<v1::bye_request>(5);
	// Buffers may hold NUL bytes or be empty, and both must survive, as must the 1000-byte buffer
	// below.
	check_round_trip(v1::create_remote_mmaps_response{6, {{'a', '\0', 'b'}, {}, {'c'}}},
			 [](const auto &a, const auto &b) { return a.exported_mmaps == b.exported_mmaps; });
	check_round_trip(v1::create_remote_mmaps_with_data_request{7, {std::vector<char>(1000, 'x'), {}}},
			 [](const auto &a, const auto &b) { return a.buffers == b.buffers; });
	// 0xffffffff checks that mmap_size keeps the full unsigned 32-bit range, the width the golden
	// frame gives it.
	check_round_trip(v1::create_uninitialized_remote_mmaps_request{8, 3, 0xffffffffu}, [](const auto &a, const auto &b) {
		return a.mmap_count == b.mmap_count && a.mmap_size == b.mmap_size;
	});
	check_bodyless_round_trip<v1::destroy_remote_mmaps_response>(9);
	check_bodyless_round_trip<v1::destroy_remote_mmaps_request>(10);
	check_round_trip(v1::get_environment_information_response{11, {{"host.name", "a"}, {"dpu.os", ""}}},
			 [](const auto &a, const auto &b) { return a.information == b.information; });
	check_bodyless_round_trip<v1::get_environment_information_request>(12);
	check_bodyless_round_trip<v1::configure_worker_pool_response>(13);
	check_round_trip(v1::configure_worker_pool_request{14, {0, 7, 65535}},
			 [](const auto &a, const auto &b) { return a.cores == b.cores; });
	check_round_trip(v1::create_worker_response{15, 42, {{"qp", "17"}}}, [](const auto &a, const auto &b) {
		return a.worker_id == b.worker_id && a.fields == b.fields;
	});
	check_round_trip(v1::create_worker_request{16, "rdma_recv", {{"gid", "fe80::1"}, {"mtu", "4096"}}},
			 [](const auto &a, const auto &b) { return a.worker_type == b.worker_type && a.command == b.command; });
	check_bodyless_round_trip<v1::start_workers_response>(17);
	check_bodyless_round_trip<v1::start_workers_request>(18);
	check_bodyless_round_trip<v1::stop_worker_response>(19);
	check_round_trip(v1::stop_worker_request{20, 0}, [](const auto &a, const auto &b) { return a.worker_id == b.worker_id; });
	check_bodyless_round_trip<v1::destroy_workers_response>(21);
	check_bodyless_round_trip<v1::destroy_workers_request>(22);
	check_bodyless_round_trip<v1::keep_alive_response>(23);
	// The largest uint64_t id checks that all 64 bits of the id survive the round trip.
	check_bodyless_round_trip<v1::keep_alive_request>(std::numeric_limits<uint64_t>::max());
}

TEST(v1_codecs, any_minor_version_of_major_1_is_accepted)
{
	// Only the major version is checked, so minors 0, 24 and 99 all decode.
	for (uint32_t minor : {0u, 24u, 99u}) {
		SCOPED_TRACE(minor);
		message_buffer buffer = encoded(v1::stop_worker_request{1, 9});
		buffer.set_api_version({1, minor});
		EXPECT_EQ(decoded<v1::stop_worker_request>(buffer).worker_id, 9u);
	}
}

TEST(v1_codecs, version_and_type_mismatches_are_refused)
{
	// Major version 2 is refused even though the type id matches.
	message_buffer bye_v2 = encoded(v1::bye_request{0});
	bye_v2.set_api_version({2, 24});
	EXPECT_EQ(decode_error<v1::bye_request>(bye_v2),
		  "Unable to interpret a message of api version: 2.24, type : 5 using a codec for api version: 1.24, type 5");

	EXPECT_EQ(decode_error<v1::create_worker_request>(encoded(v1::create_worker_response{})),
		  "Unable to interpret a message of api version: 1.24, type : 15 using a codec for api version: 1.24, "
		  "type 16");

	// An empty buffer reads as version 0.0 and type 0, and is refused.
	EXPECT_EQ(decode_error<v1::keep_alive_request>(message_buffer{}),
		  "Unable to interpret a message of api version: 0.0, type : 0 using a codec for api version: 1.24, type 24");
}

TEST(v1_codecs, missing_body_items_name_their_offset)
{
	struct row {
		std::function<std::string()> decode;
		std::string text;
	};
	// Each row cuts a body short and expects the offset, counted from the body's start, where the
	// next field could not be read. For example, create_uninitialized_remote_mmaps_request has its
	// 4-byte mmap_count but no mmap_size, so it fails at offset 4. error_response has its 4-byte
	// code but only 3 of the 8 length bytes, so it also fails at 4.
	std::vector<row> const rows{
		{[] { return decode_error<v1::create_uninitialized_remote_mmaps_request>(frame(1, 24, 8, bytes({0, 0, 0, 3}))); },
		 "Unable to parse malformed create_uninitialized_remote_mmaps_request: Failed to read from body (offset: 4)"},
		{[] { return decode_error<v1::stop_worker_request>(frame(1, 24, 20, {})); },
		 "Unable to parse malformed stop_worker_request: Failed to read from body (offset: 0)"},
		{[] {
			 // The count says 2 versions, but only one 8-byte version follows the 8-byte count, so
			 // the second version is missed at offset 16.
			 return decode_error<v1::hello_response>(
				 frame(1, 24, 2, bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 24})));
		 },
		 "Unable to parse malformed hello_response: Failed to read from body (offset: 16)"},
		{[] {
			 // A count of 2^64-1 with nothing after it fails at the first missing item, at offset
			 // 8.
			 return decode_error<v1::hello_request>(
				 frame(1, 24, 3, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})));
		 },
		 "Unable to parse malformed hello_request: Failed to read from body (offset: 8)"},
		{[] {
			 return decode_error<v1::create_remote_mmaps_response>(
				 frame(1, 24, 6, bytes({0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
		 },
		 "Unable to parse malformed create_remote_mmaps_response: Failed to read from body (offset: 16)"},
		{[] { return decode_error<v1::error_response>(frame(1, 24, 1, bytes({0, 0, 0, 6, 0, 0, 0}))); },
		 "Unable to parse malformed error_response: Failed to read from body (offset: 4)"},
		{[] {
			 return decode_error<v1::create_worker_request>(
				 frame(1, 24, 16, bytes({0, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 0, 1})));
		 },
		 "Unable to parse malformed create_worker_request: Failed to read from body (offset: 9)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		EXPECT_EQ(r.decode(), r.text);
	}
}

TEST(v1_codecs, bytes_after_the_last_field_are_ignored)
{
	// Trailing bytes after the last field are not an error, both for a message with fields and for
	// a bodyless one.
	message_buffer buffer = encoded(v1::stop_worker_request{5, 2});
	buffer.append_body(uint32_t{0xffffffff});
	EXPECT_EQ(decoded<v1::stop_worker_request>(buffer).worker_id, 2u);

	message_buffer bye = encoded(v1::bye_request{1});
	bye.append_body(std::string{"junk"});
	EXPECT_EQ(decoded<v1::bye_request>(bye).id, 1u);
}

TEST(v1_codecs, core_list_text)
{
	// Cores travel as text in a string: the set {3} is the one character "3" after its u64 length,
	// and an empty set is a length of zero.
	EXPECT_EQ(body_of(encoded(v1::configure_worker_pool_request{1, {3}})),
		  bytes({0, 0, 0, 0, 0, 0, 0, 1, '3'}));
	EXPECT_EQ(body_of(encoded(v1::configure_worker_pool_request{1, {}})), std::vector<char>(8, 0));

	auto const decode_cores = [](const std::string &text) {
		message_buffer buffer{version{1, 24}, v1::configure_worker_pool_request::type_id, 0};
		buffer.append_body(text);
		return decoded<v1::configure_worker_pool_request>(buffer).cores;
	};
	// Spaces before an item are allowed and duplicates collapse into the set. An empty text means
	// no cores, and leading zeros are read as decimal, so "0007" is 7.
	EXPECT_EQ(decode_cores(" 1, 2,2"), (std::unordered_set<uint16_t>{1, 2}));
	EXPECT_EQ(decode_cores(""), std::unordered_set<uint16_t>{});
	EXPECT_EQ(decode_cores("65535,0007"), (std::unordered_set<uint16_t>{65535, 7}));

	// These are refused: values above 65535, empty items at either end or in the middle, letters,
	// signs, a text of only a space, and more digits than any integer holds. Each error starts
	// with the same prefix, ending in an opening quote.
	for (std::string const bad : {"70000", "65536", "1,", ",1", "1,,2", "a", "1a", "-1", "+1", " ", "99999999999999999999"}) {
		SCOPED_TRACE(bad);
		message_buffer buffer{version{1, 24}, v1::configure_worker_pool_request::type_id, 0};
		buffer.append_body(bad);
		std::string const text = decode_error<v1::configure_worker_pool_request>(buffer);
		EXPECT_EQ(text.rfind("Unable to parse malformed configure_worker_pool_request: Invalid core id: \"", 0), 0u)
			<< text;
	}
}

TEST(v1_codecs, encoding_into_a_used_buffer_replaces_header_and_body)
{
	// The buffer starts with 100 bytes of 0x7f, more than the 28-byte frame. After
	// set_expected_content_size its content equals a fresh encoding, so no filler is left in the
	// header or body.
	message_buffer buffer{std::vector<char>(100, '\x7f')};
	v1::encode_api_message(v1::stop_worker_request{5, 2}, buffer);
	buffer.set_expected_content_size();
	EXPECT_EQ(buffer.get_content(), encoded(v1::stop_worker_request{5, 2}).get_content());
}

TEST(v1_codecs, decoders_add_to_list_fields)
{
	// Decoding appends to the versions already in the message instead of replacing them, while the
	// id is overwritten.
	v1::hello_response message{0, {{9, 9}}};
	v1::decode_api_message(encoded(v1::hello_response{4, {{1, 24}}}), message);
	EXPECT_EQ(message.supported_api_versions, (std::vector<version>{{9, 9}, {1, 24}}));
	EXPECT_EQ(message.id, 4u);
}
