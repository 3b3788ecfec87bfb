// Reader of alpha run files ("*.inp"): one run record per call, with the
// observed CCN concentration and mean droplet diameter.
#pragma once

void inprunalpha(int& eof, int& iifn, int& id);
