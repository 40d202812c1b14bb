// The late closers: the old files that replacements took the place of are freed by the system at
// their last close, which can take longer than the rest of a file's conversion (where each freed
// block waits for the disk to discard it), so threads of the run's own close many at once while
// the run goes on. The run that hands files over waits for them at its end, which also ends the
// threads.
#pragma once

// How many old files may be open at once, waiting to be closed: a share of what the process may open.
int MostLateCloses();
// Starts the closers for a run; handing a file over starts them too where they are not running.
void StartLateClosers();
// Hands over an old file whose name is gone (its descriptor, which the closers then own), to be
// closed; closed at once where no thread can be had or enough files wait.
void CloseLater(int fd);
// Waits until every file handed over is closed, then ends the closers' threads.
void WaitForLateCloses();
