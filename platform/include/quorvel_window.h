/* Window handles as the message layer and driver libraries exchange them. */
#ifndef QUORVEL_WINDOW_H
#define QUORVEL_WINDOW_H

/* An opaque, pointer-sized handle of a message receiver; 0 is never a window. */
typedef struct QuorvelWindow *HWND;

#endif
