// Real FTDI chips through libftdi1: listing with the USB product string, open by index, reads
// with the chip's status bytes stripped, latency timer, reset.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <mutex>

#include "backend.h"

namespace kelt::d2xx {

namespace {

struct Context_Deleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, Context_Deleter>;

// The FTDI devices on the bus now (vendor 0x0403 with libftdi's usual product ids, or the
// given ones), found through context. Empty where there is no USB at all.
class Device_List {
public:
    Device_List(ftdi_context* context, std::uint16_t vendor_id = 0, std::uint16_t product_id = 0) {
        if (context != nullptr && ftdi_usb_find_all(context, &list_, vendor_id, product_id) < 0) {
            list_ = nullptr;
        }
    }
    ~Device_List() { ftdi_list_free(&list_); }
    Device_List(const Device_List&) = delete;
    Device_List& operator=(const Device_List&) = delete;

    [[nodiscard]] std::vector<libusb_device*> Devices() const {
        std::vector<libusb_device*> devices;
        for (ftdi_device_list* item = list_; item != nullptr; item = item->next) {
            devices.push_back(item->dev);
        }
        return devices;
    }

private:
    ftdi_device_list* list_ = nullptr;
};

class Ftdi_Device final : public Device {
public:
    explicit Ftdi_Device(Context context) : context_(std::move(context)) {}
    ~Ftdi_Device() override { ftdi_usb_close(context_.get()); }
    Ftdi_Device(const Ftdi_Device&) = delete;
    Ftdi_Device& operator=(const Ftdi_Device&) = delete;

protected:
    // One bulk read at a time, with the chip's two status bytes stripped from each packet. A
    // real chip answers every read within its latency time, with or without data, so a read is
    // a short wait, never a spin. QEMU's emulated chip instead holds the read back (NAK) until
    // it has data, so each read is limited to the time left (at least 1 ms) and running out of
    // it means nothing came. libftdi's own ftdi_read_data cannot be used for that: it reads on
    // until an empty packet, and a time-out there loses what it has already read.
    FT_STATUS Fetch(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& into) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const int packet = context_->max_packet_size > 2 ? context_->max_packet_size : 64;
        unsigned char chunk[4096];  // whole packets of 64 (full speed) or 512 (high speed)
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int got = 0;
            const int result = libusb_bulk_transfer(
                context_->usb_dev, static_cast<unsigned char>(context_->out_ep), chunk,
                sizeof chunk, &got,
                static_cast<unsigned int>(std::max<long long>(left.count(), 1)));
            if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) {
                return FT_IO_ERROR;  // the device went away, or its USB link failed
            }
            const std::size_t before = into.size();
            for (int at = 0; at < got; at += packet) {
                const int end = std::min(at + packet, got);
                if (end - at > 2) {
                    into.insert(into.end(), chunk + at + 2, chunk + end);
                }
            }
            if (into.size() > before || std::chrono::steady_clock::now() >= deadline) {
                return FT_OK;
            }
        }
    }

    FT_STATUS Send(const std::uint8_t* buffer, std::size_t count,
                   std::chrono::milliseconds timeout) override {
        context_->usb_write_timeout = static_cast<int>(timeout.count());  // 0: no limit
        const int n = ftdi_write_data(context_.get(), buffer, static_cast<int>(count));
        return n < 0 ? FT_IO_ERROR : FT_OK;
    }

    FT_STATUS Flush_Receive() override {
        return ftdi_tciflush(context_.get()) < 0 ? FT_IO_ERROR : FT_OK;
    }
    FT_STATUS Flush_Transmit() override {
        return ftdi_tcoflush(context_.get()) < 0 ? FT_IO_ERROR : FT_OK;
    }
    FT_STATUS Apply_Latency_Timer(std::uint8_t ms) override {
        return ftdi_set_latency_timer(context_.get(), ms) < 0 ? FT_OTHER_ERROR : FT_OK;
    }
    FT_STATUS Query_Latency_Timer(std::uint8_t& ms) override {
        unsigned char value = 0;
        if (ftdi_get_latency_timer(context_.get(), &value) < 0) {
            return FT_IO_ERROR;
        }
        ms = value;
        return FT_OK;
    }

private:
    Context context_;
};

class Ftdi_Backend final : public Backend {
public:
    std::vector<Listed_Device> List() override {
        std::lock_guard lock(mutex_);
        const Context context(ftdi_new());  // libusb cannot start without a USB bus: none
        const Device_List list(context.get());
        std::vector<Listed_Device> listed;
        for (libusb_device* device : list.Devices()) {
            char product[FT_DESCRIPTION_SIZE] = {};
            char serial[FT_SERIAL_NUMBER_SIZE] = {};
            // Without access rights the strings cannot be read: the device is listed unnamed.
            if (ftdi_usb_get_strings(context.get(), device, nullptr, 0, product, sizeof product,
                                     serial, sizeof serial) < 0) {
                product[0] = '\0';
                serial[0] = '\0';
            }
            listed.push_back({product, serial});
        }
        return listed;
    }

    std::size_t Count() override {
        std::lock_guard lock(mutex_);
        const Context context(ftdi_new());
        return Device_List(context.get()).Devices().size();
    }

    FT_STATUS Open(std::size_t index, std::unique_ptr<Device>& device) override {
        std::lock_guard lock(mutex_);
        Context context(ftdi_new());
        if (!context) {
            return FT_DEVICE_NOT_FOUND;
        }
        // The kernel's ftdi_sio is detached while the chip is open here and bound again when
        // it is closed, so the chip's serial port comes back without a replug.
        context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        {
            // The device must be opened through the context that found it.
            const Device_List list(context.get());
            const std::vector<libusb_device*> devices = list.Devices();
            if (index >= devices.size()) {
                return FT_DEVICE_NOT_FOUND;
            }
            // Detaches the kernel's ftdi_sio from the chip while it is open here.
            if (ftdi_usb_open_dev(context.get(), devices[index]) < 0) {
                return FT_DEVICE_NOT_OPENED;  // no access rights, or held by another program
            }
        }
        device = std::make_unique<Ftdi_Device>(std::move(context));
        return FT_OK;
    }

    // A USB port reset of every matching chip that is not held open; the caller opens the
    // device again afterwards.
    FT_STATUS Reload(std::uint16_t vendor_id, std::uint16_t product_id) override {
        std::lock_guard lock(mutex_);
        const Context context(ftdi_new());
        const Device_List list(context.get(), vendor_id, product_id);
        context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        for (libusb_device* usb_device : list.Devices()) {
            if (ftdi_usb_open_dev(context.get(), usb_device) == 0) {
                (void)ftdi_usb_reset(context.get());
                (void)ftdi_usb_close(context.get());
            }
        }
        return FT_OK;
    }

private:
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Backend> Make_Ftdi_Backend() {
    return std::make_unique<Ftdi_Backend>();
}

}  // namespace kelt::d2xx
