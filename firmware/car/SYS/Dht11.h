// DHT11 temperature and humidity sensor on PC0 (buffered build) and its two reports.
#ifndef CAR_DHT11_H
#define CAR_DHT11_H

#include "Include.h"

#if CAR_BUFFERED

// Longest wait for one line level. The longest level the sensor drives is its 80 us
// answer pulse; a wait several times that means the sensor has stopped answering.
#define DHT11_TIMEOUT_US 300
// Longest wait for the sensor's answer once the line has risen at the end of the start
// signal. The sensor answers 20 to 40 us after that edge; the wait starts a few us after it,
// so the window closes about 50 us after the edge: a margin over the latest answer the
// datasheet allows, and short of a sensor that is plainly late.
#define DHT11_ANSWER_US 45

#ifdef __cplusplus
extern "C" {
#endif

void DHT11_OUT_Init(void);
void DHT11_IN_Init(void);
void DHT11_Rst(void);
u8 DHT11_Read_Byte(void);
// One reading: the humidity integer byte for flag 0, the temperature integer byte for any
// other flag; 0 when the sensor did not answer or stopped answering.
u8 Get_TempRH(u8 flag);
// Humidity report 0xFF 0x3D 0x00 <RH> 0xFF and temperature report 0xFF 0x3F 0x00 <T> 0xFF,
// each from its own reading, with the servo pulses paused meanwhile.
void Display_Dht11(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_BUFFERED

#endif  // CAR_DHT11_H
