#pragma once

// Waits in the calling thread while that thread goes on handling its events.
class DelayUITool {
public:
    DelayUITool() = delete;
    // Handles events for up to `secs` seconds, in at most 31 passes of up to
    // 100 ms each; returns early when the queue is idle.
    static void delay_ui(double secs);
};
