// USART as an asynchronous UART, polled transmit (RM0090 section 30).
#include "stm32f4xx_hal.h"

namespace {

constexpr std::uint32_t USART_SR_PE = 1U << 0;
constexpr std::uint32_t USART_SR_FE = 1U << 1;
constexpr std::uint32_t USART_SR_NE = 1U << 2;
constexpr std::uint32_t USART_SR_ORE = 1U << 3;

// BRR holds USARTDIV in sixteenths with 16x oversampling (the only one this
// layer offers), rounded to nearest: 16 MHz / 115200 = 138.9 -> 139 = 0x8B.
std::uint32_t baud_register(std::uint32_t pclk, std::uint32_t baud) {
  return (pclk + baud / 2U) / baud;
}

bool wait_flag(const USART_TypeDef* usart, std::uint32_t flag, std::uint32_t start,
               std::uint32_t timeout) {
  while ((usart->SR & flag) == 0U) {
    if (timeout != HAL_MAX_DELAY && HAL_GetTick() - start > timeout) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

[[gnu::weak]] void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  static_cast<void>(huart);
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  const UART_InitTypeDef& init = huart->Init;
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef* usart = huart->Instance;
  // USART1 sits on APB2; the other U(S)ARTs this layer could drive on APB1.
  const std::uint32_t pclk = usart == USART1 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();

  // Asynchronous mode, written whole: every other bit keeps its reset value
  // 0 (no LIN, clock output, smartcard, IrDA or half duplex, no interrupts).
  usart->CR1 = 0U;
  usart->CR2 = init.StopBits;
  usart->CR3 = init.HwFlowCtl;
  usart->BRR = baud_register(pclk, init.BaudRate);
  usart->CR1 = init.WordLength | init.Parity | init.Mode | USART_CR1_UE;  // OVER8 clear: 16x

  huart->ErrorCode = 0U;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Blocks until every byte has left the shift register (TC), or until more
// than `Timeout` ms have passed since the call.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                    std::uint16_t Size, std::uint32_t Timeout) {
  if (huart == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const std::uint32_t start = HAL_GetTick();
  USART_TypeDef* usart = huart->Instance;
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;

  HAL_StatusTypeDef status = HAL_OK;
  while (huart->TxXferCount != 0U) {
    if (!wait_flag(usart, USART_SR_TXE, start, Timeout)) {
      status = HAL_TIMEOUT;
      break;
    }
    usart->DR = *huart->pTxBuffPtr++;
    huart->TxXferCount = static_cast<std::uint16_t>(huart->TxXferCount - 1U);
  }
  if (status == HAL_OK && !wait_flag(usart, USART_SR_TC, start, Timeout)) {
    status = HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

// No USART interrupt source is enabled. Should the line fire anyway, the
// receive error flags are cleared (SR read, then DR read) so that it stops.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* usart = huart->Instance;
  if ((usart->SR & (USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE)) != 0U) {
    static_cast<void>(usart->DR);
  }
}

}  // extern "C"
