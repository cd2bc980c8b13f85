// The spidev transport (SpidevPeer.h): opening and configuring the device, and
// one SPI_IOC_MESSAGE per transfer, so chip select stays asserted for the
// whole frame, as the co-processor expects.
#include <vexa/SpidevPeer.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

int spidevTransfer(void* ctx, const uint8_t* tx, uint8_t* rx, int len)
{
    const SpidevContext* dev = static_cast<const SpidevContext*>(ctx);
    if (!dev || dev->fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct spi_ioc_transfer xfer;
    memset(&xfer, 0, sizeof xfer);
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx); // 0: the kernel clocks zeros out
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx); // 0: the kernel discards what comes in
    xfer.len = static_cast<uint32_t>(len);
    xfer.speed_hz = static_cast<uint32_t>(dev->speedHz);
    xfer.bits_per_word = static_cast<uint8_t>(dev->bits);
    return ioctl(dev->fd, SPI_IOC_MESSAGE(1), &xfer);
}

} // namespace

const SpiPeer kSpidevPeer = { "spidev", spidevTransfer };

namespace {

// One open and its settings, carried out on a helper thread. Shared by the
// caller and the thread: whichever of them lets go of it last frees it (the
// caller when the steps ended in time, the thread when it was abandoned).
struct OpenJob {
    pthread_mutex_t lock;
    pthread_cond_t ended;
    bool done;
    bool abandoned;
    std::string device;
    int mode, speed, bits, first;
    int fd; // the configured descriptor, or -1
    const char* step; // the step that failed
    int err;
};

void openAndConfigure(OpenJob* para_job)
{
    const char* step = "open";
    const int fd = open(para_job->device.c_str(), O_RDWR | O_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        uint8_t m = static_cast<uint8_t>(para_job->mode & 3);
        uint8_t lsb = para_job->first ? 1 : 0;
        uint8_t bits = static_cast<uint8_t>(para_job->bits);
        uint32_t speed = static_cast<uint32_t>(para_job->speed);
        // Each setting is written for both directions the driver keeps.
        if (para_job->mode < 0 || para_job->mode > 3) {
            step = "set SPI mode";
            errno = EINVAL;
        } else if (ioctl(fd, SPI_IOC_WR_MODE, &m) < 0 || ioctl(fd, SPI_IOC_RD_MODE, &m) < 0) {
            step = "set SPI mode";
        } else if (ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb) < 0 || ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) {
            step = "set bit order";
        } else if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 || ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
            step = "set bits per word";
        } else if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0 || ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
            step = "set clock speed";
        } else {
            step = nullptr;
        }
        err = errno;
    }
    para_job->fd = fd;
    if (step && fd >= 0) {
        close(fd);
        para_job->fd = -1;
    }
    para_job->step = step;
    para_job->err = err;
}

void freeJob(OpenJob* para_job)
{
    pthread_mutex_destroy(&para_job->lock);
    pthread_cond_destroy(&para_job->ended);
    delete para_job;
}

void* openThread(void* para_arg)
{
    OpenJob* job = static_cast<OpenJob*>(para_arg);
    openAndConfigure(job);
    pthread_mutex_lock(&job->lock);
    job->done = true;
    const bool abandoned = job->abandoned;
    pthread_cond_signal(&job->ended);
    pthread_mutex_unlock(&job->lock);
    if (abandoned) {
        if (job->fd >= 0) {
            close(job->fd);
        }
        freeJob(job);
    }
    return nullptr;
}

} // namespace

int spidevOpen(SpidevContext* para_ctx, const char* para_device, int para_mode, int para_speed, int para_bits,
    int para_first, double para_bound_seconds)
{
    para_ctx->fd = -1;
    para_ctx->mode = para_mode;
    para_ctx->speedHz = para_speed;
    para_ctx->bits = para_bits;
    para_ctx->lsbFirst = para_first;
    para_ctx->error[0] = '\0';
    if (!para_device) {
        snprintf(para_ctx->error, sizeof para_ctx->error, "SPI device (null): cannot open: %s", strerror(EINVAL));
        errno = EINVAL;
        return -1;
    }

    OpenJob* job = new OpenJob { PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, false, para_device,
        para_mode, para_speed, para_bits, para_first, -1, nullptr, 0 };
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&job->ended, &attr);
    pthread_condattr_destroy(&attr);

    bool inTime = true;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, openThread, job) != 0) {
        // No thread to spare: the steps on this one, unbounded.
        openAndConfigure(job);
        job->done = true;
    } else {
        pthread_detach(thread);
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        const double bound = para_bound_seconds > 0 ? para_bound_seconds : 0;
        const long long ns = static_cast<long long>(bound * 1e9) + until.tv_nsec;
        until.tv_sec += static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
        pthread_mutex_lock(&job->lock);
        while (!job->done) {
            if (pthread_cond_timedwait(&job->ended, &job->lock, &until) == ETIMEDOUT) {
                break;
            }
        }
        inTime = job->done;
        job->abandoned = !inTime;
        pthread_mutex_unlock(&job->lock);
    }
    if (!inTime) {
        // The thread frees the job, and closes the descriptor should the
        // node ever answer.
        snprintf(para_ctx->error, sizeof para_ctx->error, "SPI device %s: cannot open: no answer within %g s",
            para_device, para_bound_seconds);
        errno = ETIMEDOUT;
        return -1;
    }
    const int fd = job->fd;
    const char* step = job->step;
    const int err = job->err;
    freeJob(job);
    if (!step) {
        para_ctx->fd = fd;
        return 1;
    }
    snprintf(para_ctx->error, sizeof para_ctx->error, "SPI device %s: cannot %s: %s", para_device, step, strerror(err));
    errno = err;
    return -1;
}

void spidevClose(SpidevContext* para_ctx)
{
    if (para_ctx->fd >= 0) {
        close(para_ctx->fd);
        para_ctx->fd = -1;
    }
}
