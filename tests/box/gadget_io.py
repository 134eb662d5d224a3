"""What the gadget sides (printer-gadget, drawer-gadget) share: a gadget's
device whose calls wait for the host instead of failing.

Plugging a gadget (binding it to a UDC) makes its device node at once, but
the host configures the device a moment later, and may reset it or pick its
configuration again at any time. Until it has, usb_f_hid's writes fail with
ESHUTDOWN, and usb_f_printer's open, reads, writes and ioctls with ENODEV (a
printer reset, or an empty packet, with EAGAIN). Those pass; only a device
node that has gone (the gadget unplugged) means the host will not come back.
"""
import errno
import fcntl
import os
import time

# Errors of a gadget's device that pass once the host has configured it.
WAITING_FOR_HOST = frozenset({errno.ESHUTDOWN, errno.ENODEV, errno.EAGAIN, errno.ECONNRESET})
PAUSE = 0.05


class Gone(Exception):
    """The gadget's device node went away: it was unplugged."""


class Device:
    """PATH opened read-write, once the host lets it open. Every call is made
    again after a pause while it fails with an error of WAITING_FOR_HOST, as
    long as the device node exists (else Gone); other errors are raised. A
    wait is logged (NAME: PATH: ...) when it starts and when it ends."""

    def __init__(self, path, name):
        self.path = path
        self.name = name
        self.fd = self.with_host(os.open, path, os.O_RDWR)

    def read(self, size):
        return self.with_host(os.read, self.fd, size)

    def write(self, data):
        return self.with_host(os.write, self.fd, data)

    def ioctl(self, request, arg):
        return self.with_host(fcntl.ioctl, self.fd, request, arg)

    def with_host(self, call, *args):
        """call(*args), which uses self.fd, made again as the calls above."""
        waiting = False
        while True:
            try:
                result = call(*args)
            except OSError as e:
                if e.errno not in WAITING_FOR_HOST:
                    raise
                if not os.path.exists(self.path):
                    raise Gone("the device node is gone: unplugged") from e
                if not waiting:
                    self.log(f"{e.strerror}: waiting for the host")
                    waiting = True
                time.sleep(PAUSE)
                continue
            if waiting:
                self.log("the host is back")
            return result

    def log(self, text):
        print(f"{self.name}: {self.path}: {text}", flush=True)
