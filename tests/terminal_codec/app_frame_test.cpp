// Application frames and their reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "terminal/frame.hpp"

namespace edge_terminal::frame {
namespace {

// Session ids are raw bytes; this copies the string's characters one to one, so "s1" becomes the
// two bytes 's', '1'.
Bytes id(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fields go in the order type, more flag, session id, payload; `more` defaults to false, so a
// frame is unfragmented unless asked.
AppFrame frame(AppFrameType type, const std::string& session, Bytes payload, bool more = false) {
  return AppFrame{type, more, id(session), std::move(payload)};
}

// The wire form is one type byte, one flags byte, one id-length byte, the id, then the payload
// with no length of its own; OpenAck is written as 6, the more flag as 1 and the two-byte id "s1"
// as length 2.
TEST(AppFrameCodec, EncodesTypeFlagsIdAndPayload) {
  auto wire = frame(AppFrameType::OpenAck, "s1", Bytes{0x04}, true).encode();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, (Bytes{6, 1, 2, 's', '1', 0x04}));

  // With an empty id and payload only the three header bytes remain, and Data is written as type
  // byte 1.
  auto plain = frame(AppFrameType::Data, "", Bytes{}).encode();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (Bytes{1, 0, 0}));
}

// Enum values 0 to 5 are the six types; each is tried with and without the more flag and with a
// 32-byte id, the longest that encodes.
TEST(AppFrameCodec, RoundTripsEveryTypeAndTheLargestSessionId) {
  const std::string longest(MAX_SESSION_ID_LEN, 'x');
  for (int t = 0; t <= 5; ++t) {
    for (bool more : {false, true}) {
      const AppFrame f = frame(static_cast<AppFrameType>(t), longest, Bytes{1, 2, 3}, more);
      auto wire = f.encode();
      ASSERT_TRUE(wire);
      auto back = AppFrame::decode(*wire);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, f);
    }
  }
}

// Encoding fails rather than truncating: 33 bytes is one past the limit of 32, and the error names
// both numbers.
TEST(AppFrameCodec, RefusesToEncodeAnOverlongSessionId) {
  auto wire = frame(AppFrameType::Data, std::string(33, 'x'), Bytes{}).encode();
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().to_string(), "session id too long: 33 > 32");
}

// An empty error means the input must decode, and `more` is then the flag value expected after
// reading.
struct DecodeCase {
  std::string name;
  Bytes input;
  std::optional<std::string> error;
  bool more = false;
};

TEST(AppFrameCodec, DecodeTable) {
  std::vector<DecodeCase> cases;
  // The header is three bytes, so inputs of 0, 1 and 2 bytes all fail and report the length they
  // had.
  for (std::size_t n = 0; n < APP_FRAME_HEADER_LEN; ++n) {
    cases.push_back(
        {"length " + std::to_string(n), Bytes(n, 1), "buffer too short: need 3 bytes, got " + std::to_string(n)});
  }
  // Declared id length 5: every length up to the end of the id.
  for (std::size_t n = 3; n < 8; ++n) {
    // With type 1 and an id length of 5 the frame needs 3 + 5 = 8 bytes, so totals 3 through 7
    // fail and report both counts; the 'a' filler never matters.
    Bytes b(n, 'a');
    b[0] = 1;
    b[1] = 0;
    b[2] = 5;
    cases.push_back(
        {"id length 5, total " + std::to_string(n), b, "buffer too short: need 8 bytes, got " + std::to_string(n)});
  }
  // Eight bytes hold the header and the whole id, and an empty payload is valid.
  cases.push_back({"id exactly present, empty payload", Bytes{1, 0, 5, 'a', 'b', 'c', 'd', 'e'}, std::nullopt});
  // Type byte 5 with no flags, id or payload decodes as well.
  cases.push_back({"header only", Bytes{5, 0, 0}, std::nullopt});
  cases.push_back({"type 0", Bytes{0, 0, 0}, "unknown app-frame type 0"});
  // The type is checked first: byte 7 is past the six known types, so that error wins although the
  // id length 40 is also too long and absent.
  cases.push_back({"type 7 is tested before the id length", Bytes{7, 0, 40}, "unknown app-frame type 7"});
  cases.push_back({"type 255", Bytes{255, 1, 1, 1}, "unknown app-frame type 255"});
  // The id-length limit is checked before the buffer length: 33 is refused as too long although
  // none of its bytes are present.
  cases.push_back({"id length 33", Bytes{1, 0, 33}, "session id too long: 33 > 32"});
  // Every byte is 0xff, so the type check fires before the id length 255 is looked at.
  cases.push_back({"id length 255 with bytes", Bytes(300, 0xff), "unknown app-frame type 255"});
  {
    // Type byte 2 is valid, so the declared id length 255 is what fails, again before the missing
    // id bytes count.
    Bytes huge(3, 0);
    huge[0] = 2;
    huge[2] = 255;
    cases.push_back({"id length 255", huge, "session id too long: 255 > 32"});
  }
  {
    // 3 + 32 bytes: the longest allowed id fills the buffer exactly and the payload is empty.
    Bytes max_id(3 + 32, 'z');
    max_id[0] = 1;
    max_id[1] = 0;
    max_id[2] = 32;
    cases.push_back({"id length 32", max_id, std::nullopt});
  }
  // Only the lowest flag bit is read: 0xFE leaves it clear, 0x03 sets it, and the other bits are
  // ignored; the trailing 9 is a one-byte payload.
  cases.push_back({"flag byte 0xFE: more clear", Bytes{1, 0xfe, 0, 9}, std::nullopt, false});
  cases.push_back({"flag byte 0x03: more set", Bytes{1, 0x03, 0, 9}, std::nullopt, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = AppFrame::decode(c.input);
    if (c.error) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().to_string(), *c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().to_string();
    // Expected fields are sliced from the input: the id is the n bytes after the header, n being
    // the third byte, and the payload is everything after the id.
    const std::size_t n = c.input[2];
    // The enum value is the wire type byte minus one.
    EXPECT_EQ(static_cast<int>(f->type), c.input[0] - 1);
    EXPECT_EQ(f->more, c.more);
    EXPECT_EQ(f->session_id, Bytes(c.input.begin() + 3, c.input.begin() + 3 + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(f->payload, Bytes(c.input.begin() + 3 + static_cast<std::ptrdiff_t>(n), c.input.end()));
  }
}

TEST(Reassembler, PassesUnfragmentedFramesThrough) {
  // The cap of 16 applies only to bytes collected from fragments, so this 20-byte frame without
  // the more flag comes back unchanged.
  Reassembler r(16);
  const AppFrame f = frame(AppFrameType::Ping, "s", Bytes(20, 1));  // above the cap: not collected
  auto out = r.push(f);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(**out, f);
}

TEST(Reassembler, JoinsFragmentsInArrivalOrder) {
  Reassembler r(DEFAULT_REASSEMBLY_CAP);
  // A fragment with the more flag succeeds but yields no frame; the inner optional stays empty
  // until the series ends.
  auto a = r.push(frame(AppFrameType::Data, "s", Bytes{1, 2}, true));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_value());
  // An empty fragment keeps the series open without adding bytes.
  auto b = r.push(frame(AppFrameType::Data, "s", Bytes{}, true));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  // The first frame without the more flag closes the series and carries {1, 2} + {} + {3}, with
  // the flag clear.
  auto c = r.push(frame(AppFrameType::Data, "s", Bytes{3}));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->has_value());
  EXPECT_EQ(**c, frame(AppFrameType::Data, "s", Bytes{1, 2, 3}));
}

TEST(Reassembler, KeepsSeriesApartBySessionAndType) {
  Reassembler r(DEFAULT_REASSEMBLY_CAP);
  // Two Data series stay open side by side, one for session "s" and one for "t".
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "s", Bytes{1}, true)));
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "t", Bytes{9}, true)));
  // A Resize of the same session does not join the Data series.
  auto resize = r.push(frame(AppFrameType::Resize, "s", Bytes{0, 80, 0, 24}));
  ASSERT_TRUE(resize);
  ASSERT_TRUE(resize->has_value());
  EXPECT_EQ((*resize)->payload, (Bytes{0, 80, 0, 24}));

  // Each series resumes with only its own bytes: "s" yields {1, 2} and "t" yields {9, 8}.
  auto s = r.push(frame(AppFrameType::Data, "s", Bytes{2}));
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ((*s)->payload, (Bytes{1, 2}));
  auto t = r.push(frame(AppFrameType::Data, "t", Bytes{8}));
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->payload, (Bytes{9, 8}));
}

TEST(Reassembler, CapAllowsExactlyTheCapAndDropsTheSeriesBeyondIt) {
  const std::size_t cap = DEFAULT_REASSEMBLY_CAP;
  Reassembler r(cap);
  // The cap here is 1048576 bytes, so each half is 524288 bytes and together they equal the cap,
  // which is still allowed.
  const std::size_t half = cap / 2;

  // Exactly the cap: joined.
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "s", Bytes(half, 1), true)));
  auto full = r.push(frame(AppFrameType::Data, "s", Bytes(cap - half, 2)));
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->payload.size(), cap);

  // One byte more: the series is dropped, and another key's series survives.
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "other", Bytes{7}, true)));
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "s", Bytes(half, 1), true)));
  // 524288 + 524289 is one byte over the cap, and the error comes on this flagged fragment, before
  // any final frame.
  auto over = r.push(frame(AppFrameType::Data, "s", Bytes(cap - half + 1, 2), true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "reassembled frame exceeded cap of 1048576 bytes");

  // With the series gone, the next unflagged frame of that key passes alone.
  auto alone = r.push(frame(AppFrameType::Data, "s", Bytes{5}));
  ASSERT_TRUE(alone && alone->has_value());
  EXPECT_EQ((*alone)->payload, (Bytes{5}));

  // The "other" series, opened before the failure, still completes as {7} then {8}.
  auto other = r.push(frame(AppFrameType::Data, "other", Bytes{8}));
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ((*other)->payload, (Bytes{7, 8}));
}

TEST(Reassembler, FinalFragmentOverTheCapAlsoFails) {
  Reassembler r(10);
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "s", Bytes(6, 1), true)));
  // 6 collected bytes plus 5 in the final fragment make 11, so the cap of 10 is enforced also when
  // the series would complete.
  auto last = r.push(frame(AppFrameType::Data, "s", Bytes(5, 1)));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().to_string(), "reassembled frame exceeded cap of 10 bytes");
}

// What a reassembler holds over all its series is capped as well: up to the cap is held, a
// completed series frees its bytes, and passing the cap drops every series.
TEST(Reassembler, BytesHeldOverAllSeriesAreCapped) {
  // The second argument caps bytes held across all open series at 25, while each joined frame may
  // still reach 10.
  Reassembler r(10, 25);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(r.push(frame(AppFrameType::Data, s, Bytes(8, 1), true)));
  EXPECT_EQ(r.pending_bytes(), 24u);
  // 24 + 1 = 25 held equals the cap and is still accepted.
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "d", Bytes(1, 1), true)));  // exactly the cap
  EXPECT_EQ(r.pending_bytes(), 25u);

  // Completing "a" returns 8 + 2 = 10 bytes and frees its 8 held bytes, leaving 25 - 8 = 17.
  auto a = r.push(frame(AppFrameType::Data, "a", Bytes(2, 2)));
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->payload.size(), 10u);
  EXPECT_EQ(r.pending_bytes(), 17u);

  // 17 + 9 = 26 passes 25, so the push fails and every series is dropped, which is why "b" below
  // passes alone.
  auto over = r.push(frame(AppFrameType::Data, "e", Bytes(9, 3), true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "pending fragments exceeded cap of 25 bytes or " + std::to_string(DEFAULT_MAX_SERIES) + " series");
  EXPECT_EQ(r.pending_bytes(), 0u);
  auto b = r.push(frame(AppFrameType::Data, "b", Bytes{5}));
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*b)->payload, (Bytes{5}));
}

// Every fragment that opens a series holds state, whether or not it carries bytes, so the
// number of open series is capped as well. At the cap a fragment of an open series is still
// taken, and so is an unfragmented frame; one that would open another series drops them all.
TEST(Reassembler, OpenSeriesAreCapped) {
  // The third argument caps open series at 3; 4194304 in the message below is the default byte cap
  // over all series.
  Reassembler r(DEFAULT_REASSEMBLY_CAP, DEFAULT_PENDING_CAP, 3);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(r.push(frame(AppFrameType::Data, s, Bytes{}, true)));
  EXPECT_EQ(r.series(), 3u);
  // Adding to the open "a" series opens nothing, and the whole Ping frame is never held, so the
  // count stays at 3.
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "a", Bytes{1}, true)));
  auto whole = r.push(frame(AppFrameType::Ping, "z", Bytes{2}));
  ASSERT_TRUE(whole && whole->has_value());
  EXPECT_EQ(r.series(), 3u);

  // A fourth series would pass the cap: the push fails with PendingCapExceeded and all three
  // series are dropped.
  auto over = r.push(frame(AppFrameType::Data, "d", Bytes{}, true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), FrameError::Kind::PendingCapExceeded);
  EXPECT_EQ(over.error().to_string(), "pending fragments exceeded cap of 4194304 bytes or 3 series");
  EXPECT_EQ(r.series(), 0u);
  EXPECT_EQ(r.pending_bytes(), 0u);
  auto a = r.push(frame(AppFrameType::Data, "a", Bytes{5}));
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->payload, (Bytes{5}));

  // A flood of empty fragments, each opening a series of its own, never holds more than the cap.
  Reassembler flooded(DEFAULT_REASSEMBLY_CAP);
  std::size_t most = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 100'000; ++i) {
    // Type i % 6 and id i / 6 give each push a key of its own, so each opens a new series; after
    // DEFAULT_MAX_SERIES successes the next push fails and empties the reassembler, one refusal
    // per DEFAULT_MAX_SERIES + 1 pushes, and a trailing partial round refuses nothing.
    auto out = flooded.push(frame(static_cast<AppFrameType>(i % 6), std::to_string(i / 6), Bytes{}, true));
    refused += out ? 0 : 1;
    most = std::max(most, flooded.series());
  }
  EXPECT_EQ(most, DEFAULT_MAX_SERIES);
  EXPECT_EQ(refused, 100'000 / (DEFAULT_MAX_SERIES + 1));
  EXPECT_EQ(flooded.pending_bytes(), 0u);
}

TEST(Reassembler, ResetDropsEveryPendingSeries) {
  Reassembler r(DEFAULT_REASSEMBLY_CAP);
  ASSERT_TRUE(r.push(frame(AppFrameType::Data, "s", Bytes{1}, true)));
  ASSERT_TRUE(r.push(frame(AppFrameType::Open, "t", Bytes{2}, true)));
  // Both pending series are emptied, so the next unflagged frame of each key passes alone with
  // only its own payload.
  r.reset();
  auto s = r.push(frame(AppFrameType::Data, "s", Bytes{3}));
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ((*s)->payload, (Bytes{3}));
  auto t = r.push(frame(AppFrameType::Open, "t", Bytes{4}));
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->payload, (Bytes{4}));
}

}  // namespace
}  // namespace edge_terminal::frame
