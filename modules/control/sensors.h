// The I2C bus and what hangs on it: an ADS1115 converter at 0x48 reading
// the battery voltage (channel 0), the current sense (1) and the turret
// potentiometer of the tanks (2). Also the start-up step that enables the
// bus in the board's boot environment, the turret angle and its zones, the
// angle filter and tick counter of the angle report, and the board
// temperature of the heartbeat.
#pragma once

// Start-up step hardware_iic: 0 when the bus is open, 1 otherwise (also
// after the boot file was just edited and a reboot requested).
int hardware_iic_init(void);
// The boot-file check and edit: 10 overlay already there, 0 file changed,
// 1 error. The new file replaces the old one in a single rename.
int hardware_iic_config(void);
// Register access, each under the bus lock: 0 success, 1 failure.
int hardware_iic_write(unsigned char addr, unsigned char reg, const void* data, int len);
int hardware_iic_read(unsigned char addr, unsigned char reg, void* buf, int len);
// Closes the bus and forgets the selected address.
void hardware_iic_close(void);

// One single-shot conversion of channel ch, in volts. -1 for a channel
// outside 0-3; 0 when the converter cannot be configured or read (never a
// stale result). Whole conversions are serialised against each other.
float ads1115_read_channel(int ch);

// Turret angle in degrees from channel 2 (5.05 V is 360), two decimals.
double tank_angle(void);
// The same from a reading, with the same single-precision steps.
double tank_angle_of_volts(float volts);
// Turret zone: 1 from 160 to 180 degrees, 2 from 181 to 200, else 0.
int angle_limit(void);
// Moves previous alpha of the shortest way towards current, in 0..360.
float low_pass_filter_360(float previous, float current, float alpha);

// Angle-report ticks of the heartbeat thread.
void set_tank_angle_count(void);
void set_tank_angle_count_clear(void);
int get_tank_angle_count(void);

// Refreshes g_temperature from the thermal zone: 0, or 1 when the file
// cannot be opened (the text is left as it was).
int heat_tem(void);
// The battery alarm hook: does nothing.
int alarm_control(void);
