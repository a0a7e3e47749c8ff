// The device-parameter request: buzzer switch, battery thresholds and
// firing speed from the device-parameter service. The start-up row only
// logs; the parameters (core/device_state.h) keep their built-in values
// unless request_date_open is switched in.
#pragma once

// Start-up step "request_data": logs and returns 0.
int request_date(void);
// POSTs {"device_id": <number>} to "<device_param_url>/api/v1/device/config"
// and applies the answer. 1 when no transfer handle can be made, else 0.
int request_date_open(void);
// 0 applied; 1 not JSON; 2 "data" missing; 3 "errCode" missing; 6 "errCode" not 0.
int analysis_request_json(const char* text);
// The request body (malloc'd).
char* wirte_json(void);
