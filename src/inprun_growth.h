// Reader of growth run files ("*.ion"): one run record per call.
#pragma once

// eof = 1 when no further run exists; iifn is the input unit of the run file.
void inprungrowth(int& eof, int& iifn, int& id);

// Format code of each reader, read from its file's header line; -1 until the
// header is read. Kept for the whole batch.
extern int fmt_growth;
extern int fmt_alpha;

// Forgets the format codes of both readers (a new batch).
void reset_run_readers();

// Shared by both run-file readers: `alpha` selects the alpha record layout.
void inprun_record(bool alpha, int& fmtcode, int& eof, int iifn, int& id);
