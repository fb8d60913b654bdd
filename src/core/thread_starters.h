// The thread starters: each tests its start condition, starts its thread
// with its name and scheduling, and keeps the handle for shutdown.
#pragma once

namespace hfamp {

struct Works;

int StartThreadGPIO(Works* works);
int StartThreadKeyb(Works* works);
int StartThreadTimer(Works* works);
int StartThreadLANinfo(Works* works);
int StartThreadAggFW(Works* works);
int StartThreadSoket(Works* works);
int StartThreadQUV(Works* works);
int StartThreadAudioRead(Works* works);
int StartThreadAudioWrite(Works* works);
int StartThreadCAT(Works* works);
int StartQuvReadFFT(Works* works);
int StartThreadCW(Works* works);

// Waits until the detached threads (LANInfo, AggFw) have ended; false
// when some still run after timeoutMs.
bool WaitForDetachedThreads(int timeoutMs);

// Remote-service threads, brought up and stopped at run time.
int StartThreadCommRemote(Works* works);
void ExitThreadRemote(Works* works);

// Sends one byte to the front-panel controller through the mailbox and
// waits until the front-panel thread has taken it twice.
int CmandoTinyconAttesaStato(Works* works, unsigned char command);

}  // namespace hfamp
