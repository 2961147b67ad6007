/*
 * Drives image writers into a recording sink, which keeps each row and event that reaches it. The
 * tests cover rows passed through write_row, padding to the declared height on close, status
 * propagation, fan-out to several writers, alpha thresholding and a writer that runs on its own
 * thread. Each writer gets a width, height and pixel format when it is made, and
 * close_image_writer must come after the rows.
 */
#include "chain_testing.h"

#include "stitcher/pipeline/thread_writer.h"

using ::testing::ExitedWithCode;

static bytes filled(size_t n, unsigned char v) { return bytes(n, v); }

// 7 of the 10 declared rows are written, so close adds 3 zero rows of 8 bytes, 2 RGBA pixels of 4
// bytes each, before the single close event.
TEST(Writers, ShortImageIsPaddedWithZeroRowsBeforeItsClose)
{
    recording_sink s;
    image_writer *iw = recording_writer(&s, 2, 10, uchar_RGBA);
    for (int r = 0; r < 7; r++) {
        bytes row = filled(8, static_cast<unsigned char>(r + 1));
        EXPECT_EQ(write_row(iw, row.data()), 0);
        EXPECT_EQ(iw->rows_written, r + 1);
    }
    EXPECT_EQ(close_image_writer(iw), 0);
    ASSERT_EQ(s.rows.size(), 10u);
    for (int r = 7; r < 10; r++)
        EXPECT_EQ(s.rows[r], filled(8, 0));
    EXPECT_EQ(s.events.back(), "close");
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "close"), 1);
}

TEST(Writers, WriterWithoutDataIsNeverClosedAndRowLengthFollowsPixformat)
{
    image_writer *iw = empty_writer(3, 2, ushort_RGB);
    // 3 pixels × 3 channels × 2 bytes per ushort sample gives 18.
    EXPECT_EQ(image_row_length(iw), 18u);
    unsigned char row[18] = {};
    EXPECT_EQ(write_row(iw, row), 0);
    EXPECT_EQ(close_image_writer(iw), 0);
    set_write_log();
}

TEST(Writers, WriteStatusIsPassedOnButCloseReturnsZero)
{
    recording_sink s;
    s.write_status = 4;
    image_writer *iw = recording_writer(&s, 1, 1, uchar_RGB);
    unsigned char row[3] = {1, 2, 3};
    // The status 4 that the sink returns comes back from write_row, yet close still reports 0.
    EXPECT_EQ(write_row(iw, row), 4);
    EXPECT_EQ(close_image_writer(iw), 0);
}

TEST(Writers, MultWriterFansOutInOrderAndOrsTheStatuses)
{
    recording_sink a, b;
    b.write_status = 2;
    image_writer *list[2] = {recording_writer(&a, 2, 4, uchar_RGB), recording_writer(&b, 2, 4, uchar_RGB)};
    image_writer *iw = mult_writer(list, 2);
    // Clearing the caller's array after mult_writer shows that nothing reads it later.
    list[0] = list[1] = nullptr; // the writer keeps its own copy of the list
    EXPECT_EQ(iw->width, 2);
    EXPECT_EQ(iw->height, 4);
    EXPECT_EQ(iw->pixformat, (uint32_t)uchar_RGB);
    bytes row = filled(6, 9);
    // Sink a returns 0 and sink b returns 2, so the OR of the statuses is 2.
    EXPECT_EQ(write_row(iw, row.data()), 2);
    EXPECT_EQ(close_image_writer(iw), 0);
    for (recording_sink *s : {&a, &b}) {
        ASSERT_EQ(s->rows.size(), 4u); // one row, then three rows of padding
        EXPECT_EQ(s->rows[0], row);
        EXPECT_EQ(s->rows[3], filled(6, 0));
        EXPECT_EQ(s->events.back(), "close");
    }
}

TEST(Writers, HeavysideMakesAlphaZeroOrFull)
{
    recording_sink s;
    image_writer *iw = heavyside_writer(recording_writer(&s, 3, 2, ushort_RGBA));
    // Any nonzero alpha, here 1, becomes 65535; 0 stays 0.
    uint16_t row[12] = {10, 20, 30, 1, 40, 50, 60, 0, 70, 80, 90, 65535};
    write_row(iw, row);
    close_image_writer(iw);
    ASSERT_EQ(s.rows.size(), 2u);
    const uint16_t *got = reinterpret_cast<const uint16_t *>(s.rows[0].data());
    EXPECT_EQ(std::vector<uint16_t>(got, got + 12),
              (std::vector<uint16_t>{10, 20, 30, 65535, 40, 50, 60, 0, 70, 80, 90, 65535}));
    // The padding row added on close has alpha 0, so the whole row stays zero.
    EXPECT_EQ(s.rows[1], bytes(24, 0)); // padding passes through as zero

    recording_sink s8;
    iw = heavyside_writer(recording_writer(&s8, 2, 1, uchar_RGBA));
    // In 8-bit RGBA, alpha 7 becomes 255.
    unsigned char row8[8] = {1, 2, 3, 7, 4, 5, 6, 0};
    write_row(iw, row8);
    close_image_writer(iw);
    EXPECT_EQ(s8.rows[0], (bytes{1, 2, 3, 255, 4, 5, 6, 0}));

    recording_sink rgb;
    image_writer *plain = recording_writer(&rgb, 2, 1, uchar_RGB);
    // A format without alpha ends the run through the assertion, so the plain writer is closed by
    // the test itself.
    EXPECT_EXIT(heavyside_writer(plain), ExitedWithCode(1),
                "Assertion failed: iw->pixformat == uchar_RGBA \\|\\| iw->pixformat == ushort_RGBA");
    close_image_writer(plain);
}

TEST(ThreadedWriter, RowsArriveInOrderFromItsThread)
{
    recording_sink s;
    const int H = 200;
    image_writer *iw = thread_writer(recording_writer(&s, 3, H + 5, uchar_RGB));
    EXPECT_EQ(iw->height, H + 5);
    for (int r = 0; r < H; r++) {
        bytes row = filled(9, static_cast<unsigned char>(r));
        // Byte 8 holds the high byte of r, so rows past 255 are still told apart.
        row[8] = static_cast<unsigned char>(r >> 8);
        EXPECT_EQ(write_row(iw, row.data()), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(close_image_writer(iw), 0);
    // Closing makes the writer thread print "Received exit"; capturing stdout checks that this
    // happens and keeps it out of the test log.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received exit");
    ASSERT_EQ(s.rows.size(), size_t(H + 5));
    for (int r = 0; r < H; r++) {
        EXPECT_EQ(s.rows[r][0], static_cast<unsigned char>(r));
        EXPECT_EQ(s.rows[r][8], static_cast<unsigned char>(r >> 8));
    }
    // The last of the 5 rows beyond H is zero padding, added on close like any short image.
    EXPECT_EQ(s.rows[H + 4], filled(9, 0));
    EXPECT_EQ(s.events.back(), "close");
}
