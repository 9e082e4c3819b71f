/* Command frames of the serial display module.
 *
 * A frame is LCM_Frame_Header_H, LCM_Frame_Header_L, the number of bytes that follow,
 * the command, then its data with 16-bit values high byte first. The three frames
 * below are defined by the port module that includes this header (the RS-485 port
 * with receive buffer or the USART1 display port), so only one of those two can be
 * linked into a project. */
#ifndef LCM_FRAMES_H
#define LCM_FRAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LCM_Frame_Header_H           0x5A
#define LCM_Frame_Header_L           0xA5

#define LCM_Write_Control_Register   0x80
#define LCM_Read_Control_Register    0x81
#define LCM_Write_Variable_Register  0x82
#define LCM_Read_Variable_Register   0x83

#define LCM_CheckInputVPaddress      0x0010
#define LCM_ReturnVPaddress          0x0011

#define LCM_Page_InCorrect           30
#define LCM_Page_InWrong             7

#define LCM_PageCtrlCmdNum           7
#define LCM_ButtonCtrlCmdNum         8
#define LCM_ButtonReadCmdNum         7

/* 5A A5 04 80 03 00 00: write control register 0x03 (page control), value 0. */
extern const uint8_t LCM_PageCnotrolCmd[LCM_PageCtrlCmdNum];
/* 5A A5 05 82 00 10 00 00: write variable 0x0010 (buttons), value 0. */
extern const uint8_t LCM_ButtonClearCmd[LCM_ButtonCtrlCmdNum];
/* 5A A5 04 83 00 10 01: read one word of variable 0x0010 (button status). */
extern const uint8_t LCM_ButtonReadStatusCmd[LCM_ButtonReadCmdNum];

#ifdef __cplusplus
}
#endif

#endif /* LCM_FRAMES_H */
