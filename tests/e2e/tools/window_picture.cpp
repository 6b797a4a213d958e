// window-picture <X window id>: raises a window and writes what it shows as a binary PPM on
// standard output. A window whose web process is gone keeps showing its last frame; this reads
// what is on the screen without going through the page (WebDriver ends its session when a page's
// web process dies).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window-picture <window id>\n");
    return 2;
  }
  Window window = std::strtoul(argv[1], nullptr, 0);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "window-picture: cannot open the display\n");
    return 1;
  }
  XRaiseWindow(display, window);
  XSync(display, False);
  // Time for the program to repaint what the other windows covered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "window-picture: the window cannot be read\n");
    return 1;
  }
  std::printf("P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; y++)
    for (int x = 0; x < image->width; x++) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>((pixel & image->red_mask) >> 16),
                              static_cast<unsigned char>((pixel & image->green_mask) >> 8),
                              static_cast<unsigned char>(pixel & image->blue_mask)};
      std::fwrite(rgb, 1, 3, stdout);
    }
  XDestroyImage(image);
  XCloseDisplay(display);
  return 0;
}
