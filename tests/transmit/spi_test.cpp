// The SPI driver: a device that cannot be used says so, and the buffered
// operations and dumps do what their names say.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <vexa/Spi.h>
#include <vexa/SpidevPeer.h>

namespace {

// Echo peer: answers each transfer with the bytes it was given plus one, and
// notes what it saw.
struct Echo {
    std::vector<std::vector<uint8_t>> tx; // empty entry: a read
    int calls = 0;
    // A null tx marks a read, which is answered as if 0x40 had been sent, so each byte reads 0x41.
    // A null rx marks a write, and nothing is stored. Returning len reports the whole transfer as
    // done.
    static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
    {
        Echo* e = static_cast<Echo*>(ctx);
        e->calls++;
        e->tx.push_back(tx ? std::vector<uint8_t>(tx, tx + len) : std::vector<uint8_t>());
        for (int i = 0; rx && i < len; i++) {
            rx[i] = static_cast<uint8_t>((tx ? tx[i] : 0x40) + 1);
        }
        return len;
    }
};
// Holds only the name and the function; the Echo object reaches transfer as the context given to
// each Spi.
const SpiPeer kEcho = { "echo", Echo::transfer };

} // namespace

TEST(SpiDevice, UnusableDevicesNameTheDeviceAndTheReason)
{
    // The reasons are built with strerror, so they follow the C library's wording. The first
    // device fails at open; /dev/null opens but does not accept the SPI mode request.
    struct Case {
        const char* device;
        std::string reason;
    } cases[] = {
        { "/nonexistent/spidev9.9", std::string("cannot open: ") + strerror(ENOENT) },
#ifdef VEXA_UNDER_EMULATOR
        // qemu-user passes on only the ioctls it knows, and it knows no SPI ones.
        { "/dev/null", std::string("cannot set SPI mode: ") + strerror(ENOSYS) },
#else
        { "/dev/null", std::string("cannot set SPI mode: ") + strerror(ENOTTY) },
#endif
    };
    for (const Case& c : cases) {
        // The constructor reports failure through isOpen and lastError, so the object exists and
        // its buffers stay usable below.
        Spi spi(const_cast<char*>(c.device), 0, 1000000, 8, 0);
        EXPECT_EQ(spi.isOpen(), 0);
        const std::string error = spi.lastError();
        EXPECT_NE(error.find(c.device), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(spi.singleReadSpi(spi.getRxBuffer(), spi.getRxLength()), -1);
        EXPECT_EQ(spi.singleWriteSpi(spi.getTxBuffer(), spi.getTxLength()), -1);
        uint8_t mine[16];
        // Filled with a non-zero pattern, so the zeros checked below must have been written by the
        // failed read.
        std::memset(mine, 0xAB, sizeof mine);
        EXPECT_EQ(spi.readSpi(mine, 16), -1);
        for (int i = 0; i < spi.getRxLength(); i++) {
            ASSERT_EQ(spi.getRxBuffer()[i], 0) << i;
        }
        for (uint8_t b : mine) {
            ASSERT_EQ(b, 0) << "a failed read hands out zeros";
        }
    }
}

// The device constructor runs on the spidev peer, which a host can reach and
// wrap; a transfer that fails says why in errno.
TEST(SpiDevice, TheSpidevTransportIsAPeerAHostCanWrap)
{
    Spi spi(const_cast<char*>("/dev/null"), 0, 1000000, 8, 0);
    // This has to hold before the cast below: the context is a SpidevContext only when the
    // transport is the spidev peer.
    ASSERT_EQ(spi.transport(), &kSpidevPeer);
    const SpidevContext* dev = static_cast<const SpidevContext*>(spi.transportContext());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->fd, -1);
    EXPECT_STREQ(dev->error, spi.lastError());
    // Cleared first, so that an errno left by the failed constructor cannot satisfy the check. The
    // descriptor is -1, hence EBADF.
    errno = 0;
    EXPECT_EQ(spi.singleWriteSpi(spi.getTxBuffer(), 1024), -1);
    EXPECT_EQ(errno, EBADF);

    // The host's own context, opened by the same function, behind a peer that
    // counts the transfers it passes on.
    struct Wrap {
        SpidevContext dev;
        int calls = 0;
        static int transfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
        {
            Wrap* w = static_cast<Wrap*>(ctx);
            w->calls++;
            // Passes on its own device, not ctx: the spidev peer expects a SpidevContext, while
            // ctx here is the Wrap around it.
            return kSpidevPeer.transfer(&w->dev, tx, rx, len);
        }
    } wrap;
    EXPECT_EQ(spidevOpen(&wrap.dev, "/nonexistent/spidev9.9", 0, 1000000, 8, 0), -1);
    EXPECT_EQ(std::string(wrap.dev.error),
        std::string("SPI device /nonexistent/spidev9.9: cannot open: ") + strerror(ENOENT));
    // Mode 4 is outside the SPI modes 0 to 3. The error is EINVAL and not the one /dev/null gives
    // for mode 0, so the mode is refused before the device is asked.
    EXPECT_EQ(spidevOpen(&wrap.dev, "/dev/null", 4, 1000000, 8, 0), -1);
    EXPECT_EQ(
        std::string(wrap.dev.error), std::string("SPI device /dev/null: cannot set SPI mode: ") + strerror(EINVAL));
    const SpiPeer wrapping = { "wrap", Wrap::transfer };
    Spi wrapped(&wrapping, &wrap);
    // Open although wrap.dev failed to open: with a peer, the object does not look into the
    // context, and the fault shows only at the first transfer.
    ASSERT_EQ(wrapped.isOpen(), 1);
    errno = 0;
    EXPECT_EQ(wrapped.singleReadSpi(wrapped.getRxBuffer(), 1024), -1);
    EXPECT_EQ(errno, EBADF);
    // One call for one read: a failed transfer is not tried again.
    EXPECT_EQ(wrap.calls, 1);
    EXPECT_EQ(wrapped.transport(), &wrapping);
    EXPECT_EQ(wrapped.transportContext(), &wrap);
}

TEST(SpiDevice, PeerWithoutTransferIsRefused)
{
    const SpiPeer none = { "none", nullptr };
    Spi spi(&none, nullptr);
    EXPECT_EQ(spi.isOpen(), 0);
    EXPECT_NE(std::string(spi.lastError()).find("no transfer function"), std::string::npos);
    EXPECT_EQ(spi.singleReadSpi(spi.getRxBuffer(), 1024), -1);
}

TEST(SpiPeer, SingleTransfersAreOneDirectionEach)
{
    Echo echo;
    Spi spi(&kEcho, &echo);
    ASSERT_EQ(spi.isOpen(), 1);
    EXPECT_EQ(spi.getTxLength(), 1024);
    EXPECT_EQ(spi.getRxLength(), 1024);
    spi.getTxBuffer()[0] = 7;
    EXPECT_EQ(spi.singleWriteSpi(spi.getTxBuffer(), 1024), 1024);
    EXPECT_EQ(spi.singleReadSpi(spi.getRxBuffer(), 1024), 1024);
    // An assertion rather than an expectation, because the lines below index both entries.
    ASSERT_EQ(echo.tx.size(), 2u);
    EXPECT_EQ(echo.tx[0].size(), 1024u);
    EXPECT_EQ(echo.tx[0][0], 7);
    EXPECT_TRUE(echo.tx[1].empty()) << "a read clocks nothing out of the caller";
    EXPECT_EQ(spi.getRxBuffer()[1023], 0x41);
    EXPECT_EQ(spi.singleWriteSpi(spi.getTxBuffer(), 5000), 1024) << "clamped to one frame";
}

TEST(SpiPeer, BufferedOperations)
{
    Echo echo;
    Spi spi(&kEcho, &echo);
    uint8_t out[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(spi.writeSpi(out, 4), 4);
    EXPECT_EQ(std::memcmp(spi.tx_buffer, out, 4), 0) << "written through the object's own buffer";
    // Exactly four bytes reach the peer, not the whole 1024-byte buffer.
    EXPECT_EQ(echo.tx.back(), std::vector<uint8_t>(out, out + 4));

    uint8_t in[3] = { 0, 0, 0 };
    // A stale byte beyond the three that are read next.
    spi.rx_buffer[100] = 9;
    EXPECT_EQ(spi.readSpi(in, 3), 3);
    EXPECT_EQ(in[0], 0x41);
    EXPECT_EQ(in[2], 0x41);
    EXPECT_EQ(spi.rx_buffer[0], 0x41);
    EXPECT_EQ(spi.rx_buffer[100], 0) << "the rest of the buffer is cleared";

    uint8_t duplex_in[4] = {};
    EXPECT_EQ(spi.readWriteSpi(out, duplex_in, 4), 4);
    // Echo adds one to each byte sent: 1 comes back as 2, and 4 as 5.
    EXPECT_EQ(duplex_in[0], 2);
    EXPECT_EQ(duplex_in[3], 5);
    // A negative length counts as nothing to transfer and gives 0, not the -1 of a failure.
    EXPECT_EQ(spi.readWriteSpi(out, duplex_in, -3), 0);
}

TEST(SpiPeer, DumpsSixteenBytesALine)
{
    Echo echo;
    Spi spi(&kEcho, &echo);
    // 18 bytes make one full line of 16 and a short one of 2, which shows that neither ends in a
    // space.
    uint8_t bytes[18];
    for (int i = 0; i < 18; i++) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    testing::internal::CaptureStdout();
    spi.printTxBuffer(bytes, 18);
    // With length 0 only the heading is printed, without an empty line after it.
    spi.printRxBuffer(bytes, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
        "SPI tx (18 bytes)\n"
        "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
        "10 11\n"
        "SPI rx (0 bytes)\n");
    // Marks the last byte of the object's own buffer, so the dump without arguments must reach the
    // end to show it.
    spi.rx_buffer[1023] = 0xEE;
    testing::internal::CaptureStdout();
    spi.printRxBuffer();
    spi.printTxBuffer();
    const std::string whole = testing::internal::GetCapturedStdout();
    // rfind from position 0 can match only at the start, so this tests the beginning of the text.
    EXPECT_EQ(whole.rfind("SPI rx (1024 bytes)\n", 0), 0u);
    // 1024 bytes fill 64 lines exactly, so the marker ends a full line and the next heading
    // follows at once.
    EXPECT_NE(whole.find("00 00 ee\nSPI tx (1024 bytes)\n"), std::string::npos);
}
