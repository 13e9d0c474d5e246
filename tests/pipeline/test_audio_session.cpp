// The audio session: decoding on the suite's thread for the exact hand-off of blocks, and the whole
// session against the phone stand-in on loopback. The shared audio memory is one memory object
// mapped twice: the session writes through one view, the suite reads through the other, as the audio
// driver does from its own process, without waiting for the session.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "link/link_sockets.h"
#include "pipeline/amr_frames.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "platform/message_box.h"
#include "platform/thread.h"
#include "tests/support/amr_encoder.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

// Fill value for the whole region before a session: any byte still equal to it afterwards was
// never written by the session.
constexpr uint8_t UNTOUCHED = 0x5A;  // the region's bytes before a session, to see what it writes
// The message the handshake table expects when the phone closes before the whole answer has
// arrived.
const std::string RESET_TEXT = "Connection reset (audio)!\nQuillvex is probably busy with another client.";

// One memory object mapped twice with MAP_SHARED, so bytes written through the read-write view
// show at once through the read-only one. If creating, sizing or mapping fails, the pointer stays
// null, and SetUp stops the test on that.
struct RegionViews {
    RegionViews()
    {
        fd = memfd_create("audio-region", MFD_CLOEXEC);
        if (fd == -1 || ftruncate(fd, AUDIO_REGION_BYTES) != 0)
            return;
        void* a = mmap(nullptr, AUDIO_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* b = mmap(nullptr, AUDIO_REGION_BYTES, PROT_READ, MAP_SHARED, fd, 0);
        // mmap signals failure with MAP_FAILED rather than null, so each result is turned into
        // nullptr here for the checks in SetUp and the destructor.
        writer = a == MAP_FAILED ? nullptr : static_cast<uint8_t*>(a);
        reader = b == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(b);
    }
    // Unmaps only the views that were mapped. munmap takes a non-const pointer, hence the cast on
    // the reader.
    ~RegionViews()
    {
        if (writer)
            munmap(writer, AUDIO_REGION_BYTES);
        if (reader)
            munmap(const_cast<uint8_t*>(reader), AUDIO_REGION_BYTES);
        if (fd != -1)
            close(fd);
    }
    int fd = -1;
    uint8_t* writer = nullptr;
    const uint8_t* reader = nullptr;
};

// Copies the index-th block out of a decoded PCM buffer, e.g. index 1 gives bytes
// AUDIO_BLOCK_BYTES up to 2 * AUDIO_BLOCK_BYTES. There is no bounds check: pcm must hold at least
// index + 1 blocks.
std::vector<uint8_t> block_of(const std::vector<uint8_t>& pcm, int index)
{
    auto start = pcm.begin() + static_cast<long>(index) * AUDIO_BLOCK_BYTES;
    return std::vector<uint8_t>(start, start + AUDIO_BLOCK_BYTES);
}

std::vector<uint8_t> with_answer(const std::vector<uint8_t>& stream)
{
    std::vector<uint8_t> bytes = audio_answer_bytes();
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

// Runs the session code against a StreamState whose audio region is the writer view, while all
// checks read through the reader view.
class AudioSession : public StreamFixture {
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        ASSERT_NE(views.writer, nullptr);
        ASSERT_NE(views.reader, nullptr);
        // The base fixture's state is replaced, and stream_state is pointed at the new one, so the
        // session code writes where the test reads.
        delete state;
        state = new StreamState(video_region.data(), views.writer);
        stream_state = state;
        ASSERT_EQ(init_media(), 1);
    }

    void TearDown() override
    {
        // Ends the session thread first, so nothing touches state while the base fixture tears it
        // down.
        end_thread();
        StreamFixture::TearDown();
    }

    // Starts the audio thread connected to the stand-in, as the dialog does in the client methods.
    void start_client_session()
    {
        // listen gives 0 when no port could be opened.
        int port = phone->listen();
        ASSERT_NE(port, 0);
        int socket = connect_to_phone("127.0.0.1", port);
        ASSERT_NE(socket, -1);
        ASSERT_TRUE(phone->accept());
        thread = start_audio_thread(socket);
        ASSERT_NE(thread, nullptr);
    }

    // wait_thread gives 1 only if the thread ended within wait_ms.
    bool thread_ends(int wait_ms = 5000) { return wait_thread(thread, wait_ms) == 1; }

    // Stops a thread still running, and readies a new stand-in for the next case of a table.
    void end_thread()
    {
        audio_running.store(0);
        interrupt_audio_session();
        phone->close();
        if (thread) {
            EXPECT_TRUE(thread_ends());
            release_thread(thread);
            thread = nullptr;
        }
        phone = std::make_unique<PhoneStandin>();
        recorder.clear();
    }

    std::vector<uint8_t> region() const { return {views.reader, views.reader + AUDIO_REGION_BYTES}; }
    std::vector<uint8_t> block() const { return {views.reader, views.reader + AUDIO_BLOCK_BYTES}; }
    // The session writes only the block at offset 0; everything behind it must keep the fill
    // value.
    bool tail_untouched() const
    {
        return std::all_of(views.reader + AUDIO_BLOCK_BYTES, views.reader + AUDIO_REGION_BYTES,
                           [](uint8_t b) { return b == UNTOUCHED; });
    }
    bool region_zero() const
    {
        return std::all_of(views.reader, views.reader + AUDIO_REGION_BYTES, [](uint8_t b) { return b == 0; });
    }
    // Only while no session thread runs.
    void fill_region() { std::memset(views.writer, UNTOUCHED, AUDIO_REGION_BYTES); }

    // Feeds pieces first_piece up to first_piece + pieces - 1, each AUDIO_PIECE_BYTES long. The
    // stream must hold that many whole pieces, and every call must return 1.
    void feed(const std::vector<uint8_t>& stream, int first_piece, int pieces)
    {
        for (int k = first_piece; k < first_piece + pieces; k++)
            ASSERT_EQ(decode_audio_chunk(stream.data() + k * AUDIO_PIECE_BYTES), 1) << "piece " << k;
    }

    // True when the codec context, input buffer, PCM buffer and frame are all released.
    bool nothing_held() const
    {
        return !state->audio_ctx && !state->audio_in && !state->pcm_buf && !state->audio_frame;
    }

    RegionViews views;
    std::unique_ptr<PhoneStandin> phone = std::make_unique<PhoneStandin>();
    ThreadHandle* thread = nullptr;
};

}  // namespace

// 12.2 kbit/s frames are 32 bytes, one per piece, and each adds 320 bytes of PCM, so 20 pieces
// complete a block. With 19 pieces, pcm_fill is 19 * 320 = 6080 and the region keeps its fill.
// With 20 pieces, block 0 is shown. With 40 pieces, block 1 overwrites it at offset 0, and
// pcm_fill is back to 0.
TEST_F(AudioSession, EveryTwentyPiecesOfTwelveKbitFramesMakeOneBlock)
{
    std::vector<AmrFrame> frames = encode_amr_frames(12200, 40);
    ASSERT_EQ(frames.size(), 40u);
    std::vector<uint8_t> stream = join_amr_frames(frames);
    std::vector<uint8_t> reference = decode_amr_frames(frames);
    ASSERT_EQ(reference.size(), 2u * AUDIO_BLOCK_BYTES);

    struct Case {
        int pieces;
        int block;  // the block at offset 0 afterwards, -1 for none
    };
    for (const Case& c : {Case{19, -1}, Case{20, 0}, Case{40, 1}}) {
        SCOPED_TRACE(testing::Message() << c.pieces << " pieces");
        fill_region();
        ASSERT_EQ(begin_audio_session(), 1);
        feed(stream, 0, c.pieces);
        std::vector<uint8_t> expected =
            c.block < 0 ? std::vector<uint8_t>(AUDIO_BLOCK_BYTES, UNTOUCHED) : block_of(reference, c.block);
        EXPECT_EQ(block(), expected);
        EXPECT_TRUE(tail_untouched()) << "nothing is written behind the block";
        EXPECT_EQ(state->pcm_fill, c.pieces % 20 * 320);
        EXPECT_EQ(state->audio_in_fill, 0);
        end_audio_session();
        // Ending the session zeroes the whole region, block and tail alike.
        EXPECT_TRUE(region_zero());
    }
}

// A frame is decoded only while at least a piece's worth (32 bytes) waits. With 13-byte frames,
// piece 2 gives 19 + 32 = 51 waiting, then 38 and 25 after two frames, so pcm_fill is 3 * 320 =
// 960. After 9 pieces (288 bytes), frames starting at 0 up to 247 qualify: 20 frames, one block,
// 288 - 260 = 28 waiting. After 17 pieces (544 bytes), 40 frames have been decoded and 24 bytes
// wait.
TEST_F(AudioSession, SlowFramesStraddlePiecesAndWaitForAPieceWorth)
{
    std::vector<AmrFrame> frames = encode_amr_frames(4750, 45);
    ASSERT_EQ(frames.size(), 45u);
    std::vector<uint8_t> stream = join_amr_frames(frames);
    std::vector<uint8_t> reference = decode_amr_frames(frames);

    // Frames of 13 bytes: 19 bytes wait after the first piece, the second decodes two frames more.
    struct Step {
        int pieces;  // in all, so far
        int waiting;
        int pcm_fill;
        int block;
    };
    const Step steps[] = {{1, 19, 320, -1}, {2, 25, 960, -1}, {3, 31, 1600, -1}, {9, 28, 0, 0}, {17, 24, 0, 1}};
    fill_region();
    ASSERT_EQ(begin_audio_session(), 1);
    int fed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.pieces << " pieces");
        feed(stream, fed, step.pieces - fed);
        fed = step.pieces;
        EXPECT_EQ(state->audio_in_fill, step.waiting);
        EXPECT_EQ(state->pcm_fill, step.pcm_fill);
        if (step.block >= 0) {
            EXPECT_EQ(block(), block_of(reference, step.block));
        }
    }
    end_audio_session();
}

TEST_F(AudioSession, FramesOfEveryKindAreDecodedOnceInOrder)
{
    // Same PCM as the reference decoder's only when every frame went through the decoder once, in
    // order: the decoder's state carries from frame to frame.
    struct Case {
        int bit_rate;
        bool dtx;  // speech, then comfort-noise and no-data frames
        int frames;
    };
    for (const Case& c : {Case{7950, false, 60}, Case{10200, false, 60}, Case{12200, true, 160}}) {
        SCOPED_TRACE(testing::Message() << c.bit_rate << (c.dtx ? " with dtx" : ""));
        std::vector<AmrFrame> frames = encode_amr_frames(c.bit_rate, c.frames, c.dtx);
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
        std::vector<uint8_t> stream = join_amr_frames(frames);
        std::vector<uint8_t> reference = decode_amr_frames(frames);
        // Whole pieces only; a partial last piece is never fed.
        int pieces = static_cast<int>(stream.size()) / AUDIO_PIECE_BYTES;
        // A frame is decoded once a piece's worth of bytes, from its start on, has come in.
        int decodable = 0;
        // Counts the frames whose start plus one piece still lies within the bytes fed, the rule
        // traced in the slow-frame test. Only whole blocks of those can appear.
        for (size_t start = 0; decodable < c.frames && start + AUDIO_PIECE_BYTES <= size_t(pieces) * AUDIO_PIECE_BYTES;)
            start += frames[decodable++].size();
        int expected_blocks = decodable / 20;
        ASSERT_GE(expected_blocks, 2);

        fill_region();
        ASSERT_EQ(begin_audio_session(), 1);
        std::vector<uint8_t> shown = block();
        int next_block = 0;
        for (int k = 0; k < pieces; k++) {
            feed(stream, k, 1);
            // Identical consecutive blocks would not be seen as a change; the check only requires
            // each new picture to be a later reference block, in order.
            if (block() == shown)
                continue;
            shown = block();
            // Two blocks may complete in one piece of one-byte frames; the later one is shown.
            int found = -1;
            for (int b = next_block; b < expected_blocks && found < 0; b++)
                if (block_of(reference, b) == shown)
                    found = b;
            ASSERT_GE(found, 0) << "after piece " << k << " the region holds no block of the reference still to come";
            next_block = found + 1;
        }
        EXPECT_EQ(next_block, expected_blocks);
        EXPECT_TRUE(tail_untouched());
        end_audio_session();
    }
}

// Each 0x7C byte is a whole no-data frame. The first piece decodes one frame, leaving 31 bytes.
// The second gives 63 bytes, decoded one by one down to 31: 32 frames. Of the 33 frames so far, 20
// form block 0 and 13 * 320 bytes remain.
TEST_F(AudioSession, NoDataFrameTakesOneByteAndGivesAFrameOfPcm)
{
    std::vector<AmrFrame> frames(20 + 13, AmrFrame{0x7C});
    std::vector<uint8_t> reference = decode_amr_frames(frames);
    std::vector<uint8_t> stream(2 * AUDIO_PIECE_BYTES, 0x7C);
    fill_region();
    ASSERT_EQ(begin_audio_session(), 1);
    feed(stream, 0, 1);
    EXPECT_EQ(state->audio_in_fill, 31);
    EXPECT_EQ(state->pcm_fill, 320);
    // With 63 bytes waiting, 32 one-byte frames are decoded: one block and 13 frames towards the next.
    feed(stream, 1, 1);
    EXPECT_EQ(state->audio_in_fill, 31);
    EXPECT_EQ(state->pcm_fill, 13 * 320);
    EXPECT_EQ(block(), block_of(reference, 0));
    EXPECT_TRUE(tail_untouched());
    end_audio_session();
}

// Swaps in FFmpeg's native AMR-NB decoder, which is asserted not to be the opencore one. The chunk
// is refused, nothing is counted, and the region keeps its fill.
TEST_F(AudioSession, SampleFormatOtherThanSigned16EndsDecoding)
{
    // FFmpeg's own AMR-NB decoder delivers float samples.
    state->amr_decoder = avcodec_find_decoder(AV_CODEC_ID_AMR_NB);
    ASSERT_NE(state->amr_decoder, nullptr);
    ASSERT_STRNE(state->amr_decoder->name, "libopencore_amrnb");
    std::vector<uint8_t> stream = join_amr_frames(encode_amr_frames(12200, 1));
    ASSERT_EQ(stream.size(), 32u);
    fill_region();
    ASSERT_EQ(begin_audio_session(), 1);
    EXPECT_EQ(decode_audio_chunk(stream.data()), 0);
    EXPECT_EQ(state->pcm_fill, 0) << "nothing of the call's output is counted";
    EXPECT_EQ(region(), std::vector<uint8_t>(AUDIO_REGION_BYTES, UNTOUCHED));
    end_audio_session();
    EXPECT_TRUE(region_zero());
}

// A second end on a released session must leave everything released. So must an end after a begin
// that failed because there was no decoder.
TEST_F(AudioSession, EndClearsTheWholeRegionAndReleasesWhatIsThereEvenTwice)
{
    std::vector<uint8_t> stream = join_amr_frames(encode_amr_frames(12200, 20));
    ASSERT_EQ(stream.size(), 640u);
    fill_region();
    ASSERT_EQ(begin_audio_session(), 1);
    feed(stream, 0, 20);
    end_audio_session();
    EXPECT_TRUE(region_zero());
    EXPECT_TRUE(nothing_held());
    end_audio_session();
    EXPECT_TRUE(nothing_held());

    // After a start whose decoder did not open the same teardown releases the context left behind.
    state->amr_decoder = nullptr;
    fill_region();
    EXPECT_EQ(begin_audio_session(), 0);
    end_audio_session();
    EXPECT_TRUE(region_zero());
    EXPECT_TRUE(nothing_held());
}

// The request is 16 bytes including its terminating zero. The answer goes out one byte per send,
// and the frames in sends of seven bytes, so pieces are gathered across receives. When the phone
// hangs up after ten bytes, the session ends without a message, zeroes the region and releases
// everything, but leaves audio_running set.
TEST_F(AudioSession, StreamsBlocksOverLoopbackAndEndsSilentlyWhenThePhoneClosesMidPiece)
{
    std::vector<AmrFrame> frames = encode_amr_frames(12200, 40);
    ASSERT_EQ(frames.size(), 40u);
    std::vector<uint8_t> reference = decode_amr_frames(frames);
    fill_region();
    start_client_session();

    ASSERT_TRUE(phone->wait_received(16));
    // Give anything sent beyond the request time to arrive before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint8_t request[] = {'C', 'O', 'M', 'M', 'A', 'N', 'D', ' ', '/', 'a', 'u', 'd', 'i', 'r', 'e', 0};
    EXPECT_EQ(phone->received(), std::vector<uint8_t>(request, request + 16));

    phone->send(audio_answer_bytes(), 1);  // the answer split over five receives
    phone->send(join_amr_frames(frames), 7);
    EXPECT_TRUE(eventually([&] { return block() == block_of(reference, 1); }, 10000));
    EXPECT_TRUE(tail_untouched());

    phone->send(std::vector<uint8_t>(10, 0x3C), 0, true);  // a third of a piece, then the phone hangs up
    ASSERT_TRUE(thread_ends());
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_TRUE(region_zero());
    EXPECT_EQ(audio_running.load(), 1) << "the flag stays until the user presses Stop";
    EXPECT_TRUE(nothing_held());
    EXPECT_EQ(phone->received().size(), 16u) << "nothing goes to the phone after the request";
}

TEST_F(AudioSession, EachHandshakeFailureGivesItsMessageAndAZeroRegion)
{
    std::vector<uint8_t> pieces = join_amr_frames(encode_amr_frames(12200, 20));
    ASSERT_EQ(pieces.size(), 640u);
    // Flips bit 0x20 of one answer byte, so that answer differs from the expected one at exactly
    // that position.
    auto changed = [](int at) {
        std::vector<uint8_t> answer = audio_answer_bytes();
        answer[at] ^= 0x20;
        return answer;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        bool close_after;
        std::string message;
    };
    const Case cases[] = {
        {"close right after the request", {}, true, RESET_TEXT},
        {"three bytes of the answer, then close", {'Q', 'V', 'A'}, true, RESET_TEXT},
        {"first byte differs", changed(0), false, "Invalid data stream (audio)"},
        {"second byte differs", changed(1), false, "Invalid data stream (audio)"},
        {"third byte differs", changed(2), false, "Invalid data stream (audio)"},
        {"fourth byte differs", changed(3), false, "Invalid data stream (audio)"},
        {"fifth byte differs", changed(4), false, "Invalid data stream (audio)"},
        {"five zero bytes", std::vector<uint8_t>(5, 0), false, "Invalid data stream (audio)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill_region();
        start_client_session();
        ASSERT_TRUE(phone->wait_received(16));
        std::vector<uint8_t> bytes = c.answer;
        // Valid frames follow a broken answer, so a pcm_fill of 0 shows that the handshake stopped
        // decoding, not a lack of data.
        if (!c.close_after)
            bytes.insert(bytes.end(), pieces.begin(), pieces.end());  // a whole block of frames behind it
        phone->send(bytes, 0, c.close_after);
        ASSERT_TRUE(thread_ends());
        EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{c.message, "Error", MESSAGE_ICON_WARNING}}));
        EXPECT_TRUE(region_zero());
        EXPECT_EQ(state->pcm_fill, 0) << "no piece was decoded";
        EXPECT_EQ(audio_running.load(), 1);
        EXPECT_TRUE(phone->wait_peer_closed());
        end_thread();
    }
}

// Shutting the write side makes the request send fail. That gives the lost-connection message, and
// the phone receives nothing.
TEST_F(AudioSession, RequestThatCannotBeSentReportsConnectionLost)
{
    int port = phone->listen();
    int socket = connect_to_phone("127.0.0.1", port);
    ASSERT_NE(socket, -1);
    ASSERT_TRUE(phone->accept());
    shutdown(socket, SHUT_WR);  // no send on this connection can succeed any more
    fill_region();
    thread = start_audio_thread(socket);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread_ends());
    EXPECT_EQ(recorder.messages(),
              (std::vector<RecordedMessage>{{"Connection lost! (Audio)", "Error", MESSAGE_ICON_WARNING}}));
    EXPECT_TRUE(region_zero());
    EXPECT_TRUE(phone->wait_peer_closed());
    EXPECT_TRUE(phone->received().empty());
}

// Without a decoder the thread reports the error and closes the connection before any request is
// sent.
TEST_F(AudioSession, DecoderThatCannotBeOpenedEndsBeforeTheRequest)
{
    state->amr_decoder = nullptr;
    fill_region();
    start_client_session();
    ASSERT_TRUE(thread_ends());
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{"Decoder Error (5)", "Error", MESSAGE_ICON_WARNING}}));
    EXPECT_TRUE(phone->wait_peer_closed()) << "the connection is closed";
    EXPECT_TRUE(phone->received().empty()) << "no request on the wire";
    EXPECT_TRUE(region_zero());
    EXPECT_TRUE(nothing_held());
}

// The long stream is 20,000 frames, sent a piece at a time, so a phone still sending can only be
// stopped through the flag or the interrupt. The cases cover a thread blocked on the answer, one
// blocked on a piece, and a streaming one with and without the interrupt. Each must end within two
// seconds with no message.
TEST_F(AudioSession, StopEndsTheThreadWhereverItWaitsWithoutAMessage)
{
    std::vector<AmrFrame> frames = encode_amr_frames(12200, 200);
    ASSERT_EQ(frames.size(), 200u);
    std::vector<uint8_t> long_stream;
    for (int i = 0; i < 100; i++) {
        std::vector<uint8_t> once = join_amr_frames(frames);
        long_stream.insert(long_stream.end(), once.begin(), once.end());
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool streaming;   // wait for the first block before Stop
        bool interrupt;   // Stop shuts the connection down; without it only the flag is cleared
    };
    const Case cases[] = {
        {"silent phone, waiting for the answer", {}, false, true},
        {"silent phone, waiting for a piece", with_answer(std::vector<uint8_t>(10, 0x3C)), false, true},
        {"phone that keeps sending, flag only", with_answer(long_stream), true, false},
        {"phone that keeps sending", with_answer(long_stream), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill_region();
        start_client_session();
        ASSERT_TRUE(phone->wait_received(16));
        if (!c.bytes.empty())
            phone->send(c.bytes, AUDIO_PIECE_BYTES);
        if (c.streaming) {
            // The first block has been written once the region's first block no longer holds the
            // fill value.
            ASSERT_TRUE(eventually([&] { return block() != std::vector<uint8_t>(AUDIO_BLOCK_BYTES, UNTOUCHED); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the thread block in its receive
        }
        audio_running.store(0);
        if (c.interrupt)
            interrupt_audio_session();
        EXPECT_TRUE(thread_ends(2000));
        EXPECT_TRUE(recorder.messages().empty()) << "a stopped session reports no lost connection";
        EXPECT_TRUE(region_zero());
        EXPECT_TRUE(phone->wait_peer_closed());
        end_thread();
    }
}

// Stop is issued right after the thread starts, possibly before it runs. It must still end within
// two seconds, silently, with the region zeroed.
TEST_F(AudioSession, StopBeforeTheThreadRunsIsNeverMissed)
{
    int port = phone->listen();
    int socket = connect_to_phone("127.0.0.1", port);
    ASSERT_TRUE(phone->accept());
    thread = start_audio_thread(socket);
    ASSERT_NE(thread, nullptr);
    audio_running.store(0);
    interrupt_audio_session();
    EXPECT_TRUE(thread_ends(2000));
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_TRUE(region_zero());
}
