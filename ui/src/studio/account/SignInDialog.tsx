import { Dialog } from "radix-ui";
import { useTranslation } from "react-i18next";
import type { AccountState } from "./useAccount";

/** Shown while a browser sign-in waits; closing it in any way cancels the sign-in. */
export function SignInDialog({ account }: { account: AccountState }) {
  const { t } = useTranslation();
  return (
    <Dialog.Root
      open={account.waiting}
      onOpenChange={(open) => {
        if (!open) account.cancel();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(28rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border border-border bg-popover p-5 text-popover-foreground shadow-lg">
          <Dialog.Title className="text-base font-semibold">{t("studio.account.dialogTitle")}</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">
            {t("studio.account.dialogDescription")}
          </Dialog.Description>
          {account.browserUrl !== null && (
            <div className="grid gap-1.5">
              <p className="text-sm">{t("studio.account.browserUrl")}</p>
              <code
                dir="ltr"
                className="block rounded-md border border-border bg-page p-2 text-xs break-all select-all"
              >
                {account.browserUrl}
              </code>
            </div>
          )}
          {account.error !== null && (
            <p role="alert" className="text-sm text-destructive">
              {t("studio.account.error")}
            </p>
          )}
          <div className="flex justify-end">
            <Dialog.Close className="inline-flex h-9 items-center rounded-md border border-border px-4 text-sm font-medium outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring">
              {t("studio.cancel")}
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
