// Core exception entries of the car.
#ifndef CAR_STM32F10X_IT_H
#define CAR_STM32F10X_IT_H

#ifdef __cplusplus
extern "C" {
#endif

// C linkage keeps these names unmangled, so the definitions replace the weak default handlers
// named in the startup vector table.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_STM32F10X_IT_H
